// A straightforward key service in Go, for the benchmarks only: the same
// three 16-byte frames as murld (the prime out, the client's key in, the
// service's key out), one goroutine per connection and math/big for the
// arithmetic, no log and no limits. What murld is set beside per core.
//
//	go_peer [-listen ADDRESS] [-prime HEX] [-show]
package main

import (
	"crypto/rand"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"runtime"
	"time"
)

const (
	frameSize = 16
	port      = "7000"
	generator = 5
	bits      = 8 * frameSize
)

var (
	one = big.NewInt(1)
	two = big.NewInt(2)
	gen = big.NewInt(generator)
)

// safePrime draws 127-bit primes q, whose top two bits are set, until
// 2q+1 is prime too: a 128-bit safe prime.
func safePrime() (*big.Int, error) {
	for {
		q, err := rand.Prime(rand.Reader, bits-1)
		if err != nil {
			return nil, err
		}
		p := new(big.Int).Lsh(q, 1)
		p.Add(p, one)
		if p.ProbablyPrime(20) {
			return p, nil
		}
	}
}

// params holds the served prime and what each exchange derives from it.
type params struct {
	p, pMinus2 *big.Int
	frame      [frameSize]byte
	show       bool
}

func newParams(p *big.Int, show bool) (*params, error) {
	if p.Sign() <= 0 || p.BitLen() > bits || p.Bit(0) == 0 {
		return nil, fmt.Errorf("the prime must be odd and fit %d bits", bits)
	}
	s := &params{p: p, pMinus2: new(big.Int).Sub(p, two), show: show}
	p.FillBytes(s.frame[:])
	return s, nil
}

// keyPair draws an exponent of bits(p)-1 bits with its top bit set, as
// murld does, until 5^x mod p lies in 2..p-2, where the client accepts it.
func (s *params) keyPair() (x, pub *big.Int, err error) {
	size := s.p.BitLen() - 1
	buf := make([]byte, (size+7)/8)
	for {
		if _, err := rand.Read(buf); err != nil {
			return nil, nil, err
		}
		x = new(big.Int).SetBytes(buf)
		x.SetBit(x, size-1, 1)
		for i := x.BitLen() - 1; i >= size; i-- {
			x.SetBit(x, i, 0)
		}
		pub = new(big.Int).Exp(gen, x, s.p)
		if pub.Cmp(two) >= 0 && pub.Cmp(s.pMinus2) <= 0 {
			return x, pub, nil
		}
	}
}

func (s *params) serve(c net.Conn) {
	defer c.Close()
	c.SetDeadline(time.Now().Add(10 * time.Second))
	if _, err := c.Write(s.frame[:]); err != nil {
		return
	}
	var in, out [frameSize]byte
	if _, err := io.ReadFull(c, in[:]); err != nil {
		return
	}
	client := new(big.Int).SetBytes(in[:])
	if client.Cmp(two) < 0 || client.Cmp(s.pMinus2) > 0 {
		return
	}
	x, pub, err := s.keyPair()
	if err != nil {
		return
	}
	secret := new(big.Int).Exp(client, x, s.p)
	pub.FillBytes(out[:])
	if _, err := c.Write(out[:]); err != nil {
		return
	}
	if s.show {
		// Left-aligned in 16 bytes, as the client's dump shows it.
		var dump [frameSize]byte
		copy(dump[:], secret.Bytes())
		line := ""
		for _, b := range dump {
			line += fmt.Sprintf("%02x:", b)
		}
		fmt.Println(line)
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1", "IPv4 address to listen on, port "+port)
	primeHex := flag.String("prime", "", "serve this prime (hex) instead of a fresh 128-bit safe prime")
	show := flag.Bool("show", false, "print each shared value as the client's hex dump on standard output")
	flag.Parse()
	p, ok := new(big.Int), true
	var err error
	if *primeHex != "" {
		p, ok = p.SetString(*primeHex, 16)
	} else {
		p, err = safePrime()
	}
	if !ok {
		fmt.Fprintf(os.Stderr, "go_peer: -prime %q is not a hex number\n", *primeHex)
		os.Exit(2)
	}
	if err != nil {
		fmt.Fprintf(os.Stderr, "go_peer: no prime: %v\n", err)
		os.Exit(1)
	}
	s, err := newParams(p, *show)
	if err != nil {
		fmt.Fprintf(os.Stderr, "go_peer: %v\n", err)
		os.Exit(2)
	}
	ln, err := net.Listen("tcp4", net.JoinHostPort(*listen, port))
	if err != nil {
		fmt.Fprintf(os.Stderr, "go_peer: %v\n", err)
		os.Exit(1)
	}
	fmt.Fprintf(os.Stderr, "go_peer: listening on %s:%s, prime %X (GOMAXPROCS %d)\n", *listen, port, p,
		runtime.GOMAXPROCS(0))
	for {
		c, err := ln.Accept()
		if err != nil {
			continue
		}
		go s.serve(c)
	}
}
