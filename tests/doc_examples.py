#!/usr/bin/env python3
"""Runs the shell examples of the README, the pages under docs/ and the
manual pages, each as written, and fails naming the file and line of any
that does not run.

Which blocks run is marked in the documents themselves:
  Markdown  a fenced block labelled `sh` runs; `console` (commands behind a
            `$` or `#` prompt), `text` and the other labels are only shown.
            A fence without a label, or labelled bash or shell, is refused,
            so that no block is run or left out by accident.
  roff      in the EXAMPLES section, an .EX/.EE block runs; a .nf/.fi block
            is only shown.

Each example runs under `bash -euo pipefail` in a directory of its own, with
the built murlc and murld first on PATH. Every loopback address it names
(127.0.0.2, say) is replaced by one picked for that run, the same literal by
the same address, so that examples run beside the rest of the suite on the
fixed port; an example that names any other IPv4 address is refused, since
the suite stays on loopback. Whatever an example leaves running is killed
with its process group.

With --layout, the developer guide's Layout (a bullet per top-level folder)
and its file map (a table per folder of sources) are checked against the
tree as well, so that neither names what is gone nor misses what is there.
"""

import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile

SERVICE_PORT = 7000
EXAMPLE_SECONDS = 30

SHOWN_LABELS = {"console", "text", "yaml", "json"}
REFUSED_LABELS = {"", "bash", "shell", "zsh"}

# A loopback address, but not the network half of a range (127.0.0.0/8).
LOOPBACK = re.compile(r"(?<![\d.])127\.\d{1,3}\.\d{1,3}\.\d{1,3}(?![\d/])")

IPV4 = re.compile(r"(?<![\d.])\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(?![\d.])")

FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([^\s`]*)")


class DocError(Exception):
    """A document whose marking the runner cannot read."""


def markdown_examples(path, lines):
    """(line number, text) of each `sh` block; refuses unlabelled fences."""
    examples = []
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, fence, label = opening.groups()
        start = i + 1
        body = []
        i += 1
        while i < len(lines) and not lines[i].strip().startswith(fence):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        if i == len(lines):
            raise DocError(f"{path}:{start}: fenced block never closed")
        i += 1
        if label in REFUSED_LABELS:
            raise DocError(f"{path}:{start}: label the block sh (runs) or console/text (shown only)")
        if label == "sh":
            examples.append((start + 1, "\n".join(body) + "\n"))
        elif label == "console" and not body[0].startswith(("$ ", "# ")):
            raise DocError(f"{path}:{start + 1}: a console block begins with a prompt, $ or #")
        elif label not in SHOWN_LABELS:
            raise DocError(f"{path}:{start}: unknown block label {label!r}")
    return examples


ROFF_ESCAPES = [("\\-", "-"), ("\\e", "\\"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\(ti", "~"),
                ("\\(ha", "^"), ("\\(ga", "`"), ("\\&", ""), ("\\ ", " ")]


def unroff(path, number, line):
    """One line of an example as the reader sees it, its roff escapes undone."""
    if line.startswith((".", "'")):
        raise DocError(f"{path}:{number}: a roff request inside an example")
    out = []
    i = 0
    while i < len(line):
        for escape, text in ROFF_ESCAPES:
            if line.startswith(escape, i):
                out.append(text)
                i += len(escape)
                break
        else:
            if line[i] == "\\":
                raise DocError(f"{path}:{number}: roff escape {line[i:i + 3]!r} unknown to the runner")
            out.append(line[i])
            i += 1
    return "".join(out)


def roff_examples(path, lines):
    """(line number, text) of each .EX/.EE block of the EXAMPLES section."""
    examples = []
    in_section = False
    block = None
    for number, line in enumerate(lines, 1):
        if line.startswith(".SH"):
            in_section = line.split(None, 1)[1:] == ["EXAMPLES"]
        elif line.startswith(".EX"):
            if not in_section:
                raise DocError(f"{path}:{number}: .EX outside EXAMPLES")
            block = (number + 1, [])
        elif line.startswith(".EE"):
            if block is None:
                raise DocError(f"{path}:{number}: .EE without .EX")
            examples.append((block[0], "\n".join(block[1]) + "\n"))
            block = None
        elif block is not None:
            block[1].append(unroff(path, number, line))
    if block is not None:
        raise DocError(f"{path}:{block[0] - 1}: .EX never closed")
    return examples


def examples_of(path, name):
    """The runnable examples of the document at path, called name in messages;
    refuses one that would reach beyond loopback."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = markdown_examples(name, lines) if path.endswith(".md") else roff_examples(name, lines)
    for line, text in found:
        outside = [a for a in IPV4.findall(text) if not a.startswith("127.")]
        if outside:
            raise DocError(f"{name}:{line}: an example that runs must stay on loopback, not {outside[0]}")
    return found


def port_7000_holder():
    """scripts/lib.sh's line when port 7000 is held on every address, or ''."""
    lib = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib.sh")
    run = subprocess.run(["bash", "-c", '. "$0" && port_7000_holder', lib], capture_output=True, text=True)
    return run.stdout.strip() if run.returncode == 0 else ""


def free_loopback(taken):
    """An address in 127.0.0.0/8 whose service port is free right now."""
    for _ in range(200):
        address = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
        if address in taken:
            continue
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((address, SERVICE_PORT))
            return address
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError("no free loopback address for the service port")


def localised(text):
    """The example with each loopback address replaced by a fresh one."""
    chosen = {}

    def replace(match):
        if match.group(0) not in chosen:
            chosen[match.group(0)] = free_loopback(set(chosen.values()))
        return chosen[match.group(0)]

    return LOOPBACK.sub(replace, text), chosen


def run_example(text, env):
    """(exit status or None on time-out, output) of one example."""
    script, chosen = localised(text)
    with tempfile.TemporaryDirectory(prefix="doc-example-") as work:
        with open(os.path.join(work, "example.sh"), "w", encoding="utf-8") as f:
            f.write(script)
        # Into a file, not a pipe: what the example left in the background
        # holds a pipe open until the process group is killed.
        with open(os.path.join(work, ".output"), "w+b") as output:
            process = subprocess.Popen(["bash", "-euo", "pipefail", "example.sh"], cwd=work, env=env,
                                       stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                       start_new_session=True)
            try:
                status = process.wait(timeout=EXAMPLE_SECONDS)
            except subprocess.TimeoutExpired:
                status = None
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
            output.seek(0)
            text_out = output.read().decode("utf-8", "replace")
    note = "".join(f"({literal} ran as {address})\n" for literal, address in chosen.items())
    return status, note + text_out


def tracked_files(root):
    """The tree's files, relative to root: those git tracks, or, where the
    source is no git checkout, every file outside .git and build trees."""
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True, check=True).stdout
        return listed.splitlines()
    except (OSError, subprocess.CalledProcessError):
        found = []
        for top, folders, files in os.walk(root):
            folders[:] = [f for f in folders if top != root or (f != ".git" and not f.startswith("build"))]
            found += [os.path.relpath(os.path.join(top, f), root) for f in files]
        return found


def tree_folders(root):
    """The top-level folders that hold files of the tree."""
    return {path.split("/")[0] for path in tracked_files(root) if "/" in path}


LAYOUT_ENTRY = re.compile(r"^- `([\w.-]+)/`")
FOLDER = re.compile(r"`([\w.-]+)/`")

# The folders whose every source file the map must name, one table each.
MAPPED_FOLDERS = ("core", "client", "service", "kit")
MAP_HEADING = re.compile(r"^### `([\w.-]+)/`$")
MAP_ROW = re.compile(r"^\| (`[^|]*`) \|")
SOURCE_NAME = re.compile(r"`(?:[\w.-]+/)?([\w.-]+\.(?:h|cpp))`")


def section(lines, title):
    """The (start, end) line indices of the `## title` section, or None."""
    if f"## {title}" not in lines:
        return None
    start = lines.index(f"## {title}") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    return start, end


def folder_problems(lines, path, root):
    """What the Layout and the tree beside it disagree on: each bullet names
    a top-level folder (and, inside it, folders of that one)."""
    found = section(lines, "Layout")
    if found is None:
        return [f"{path}: no Layout section"]
    named, problems, current = set(), [], None
    for number in range(*found):
        entry = LAYOUT_ENTRY.match(lines[number])
        if entry:
            current = entry.group(1)
            named.add(current)
        for folder in FOLDER.findall(lines[number][entry.end() if entry else 0:]):
            where = os.path.join(current, folder) if current else folder
            if not os.path.isdir(os.path.join(root, where)):
                problems.append(f"{path}:{number + 1}: the Layout names {where}/, which does not exist")
    for folder in sorted(named - tree_folders(root)):
        problems.append(f"{path}: the Layout names {folder}/, which holds no file of the tree")
    for folder in sorted(tree_folders(root) - named):
        problems.append(f"{path}: {folder}/ is missing from the Layout")
    return problems


def file_map_problems(lines, path, root):
    """What the file map and the tree disagree on: under `### \`FOLDER/\``
    in Source files, the first cell of each table row names files of that
    folder, and together the rows name every .h and .cpp in it."""
    found = section(lines, "Source files")
    if found is None:
        return [f"{path}: no Source files section"]
    mapped, problems, current = {}, [], None
    for number in range(*found):
        heading = MAP_HEADING.match(lines[number])
        if heading:
            current = heading.group(1)
            mapped.setdefault(current, set())
            continue
        row = MAP_ROW.match(lines[number])
        if row and current:
            for name in SOURCE_NAME.findall(row.group(1)):
                if not os.path.isfile(os.path.join(root, current, name)):
                    problems.append(f"{path}:{number + 1}: the file map names {current}/{name}, which does not exist")
                mapped[current].add(name)
    files = tracked_files(root)
    for folder in MAPPED_FOLDERS:
        if folder not in mapped:
            problems.append(f"{path}: the file map has no table for {folder}/")
            continue
        sources = {f.split("/")[1] for f in files
                   if f.count("/") == 1 and f.startswith(folder + "/") and f.endswith((".h", ".cpp"))}
        for name in sorted(sources - mapped[folder]):
            problems.append(f"{path}: {folder}/{name} is missing from the file map")
    return problems


def layout_problems(guide, path, root):
    """What the guide's Layout and file map disagree with the tree at root on."""
    with open(guide, encoding="utf-8") as f:
        lines = f.read().split("\n")
    return folder_problems(lines, path, root) + file_map_problems(lines, path, root)


def report_failure(where, text, status, output):
    why = f"timed out after {EXAMPLE_SECONDS} s" if status is None else f"exit status {status}"
    print(f"FAIL {where}: {why}")
    print("  " + text.rstrip("\n").replace("\n", "\n  "))
    shown = output.rstrip("\n") or "(none)"
    print("  output:\n    " + shown.replace("\n", "\n    "))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--murlc", required=True)
    parser.add_argument("--murld", required=True)
    parser.add_argument("--name", help="how to name the document in messages (default: its path)")
    parser.add_argument("--layout", metavar="ROOT",
                        help="also check the document's Layout and file map (the developer guide's) against the tree at ROOT")
    parser.add_argument("document")
    args = parser.parse_args()
    name = args.name or args.document

    env = dict(os.environ)
    bins = [os.path.dirname(os.path.abspath(p)) for p in (args.murlc, args.murld)]
    env["PATH"] = os.pathsep.join(dict.fromkeys(bins + [env.get("PATH", "/usr/bin:/bin")]))

    held = port_7000_holder()
    if held:
        print(held)
        return 1
    try:
        examples = examples_of(args.document, name)
    except DocError as e:
        print(e)
        return 1
    problems = layout_problems(args.document, name, args.layout) if args.layout else []
    for problem in problems:
        print(problem)
    failed = 0
    for line, text in examples:
        status, output = run_example(text, env)
        if status == 0:
            print(f"ok   {name}:{line}")
        else:
            failed += 1
            report_failure(f"{name}:{line}", text, status, output)
    print(f"{len(examples) - failed} of {len(examples)} examples of {name} ran")
    return 1 if failed or problems else 0


if __name__ == "__main__":
    sys.exit(main())
