// murld, the reference key service for murlc.
#pragma once

int murld_main(int argc, char** argv);
