// kcpecho: the transport alone, from the public Go library (kcp-go v5 with
// 10+3 Reed-Solomon error correction, no crypto, the tunnel's KCP settings),
// so the C++ transport can be checked against an independent implementation
// without the Noise and multiplexer layers on top.
//
//	kcpecho -listen 127.0.0.1:0 [-drop 0.05]
//	    echoes every session's bytes; prints "LISTEN <addr>" once ready
//	kcpecho -connect 127.0.0.1:7000 -bytes N [-drop 0.05]
//	    a Go client: writes N bytes, reads the N echoed bytes, prints
//	    "SECONDS <wall> CPU <user+sys>" (the yardstick for benchmarks)
package main

import (
	"crypto/rand"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"syscall"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

var dropRate float64

func randFloat() float64 {
	var b [8]byte
	rand.Read(b[:])
	return float64(binary.LittleEndian.Uint64(b[:])>>11) / float64(1<<53)
}

// lossyConn drops datagrams at random each way.
type lossyConn struct{ net.PacketConn }

func (c lossyConn) ReadFrom(b []byte) (int, net.Addr, error) {
	for {
		n, a, err := c.PacketConn.ReadFrom(b)
		if err != nil || dropRate <= 0 || randFloat() >= dropRate {
			return n, a, err
		}
	}
}

func (c lossyConn) WriteTo(b []byte, a net.Addr) (int, error) {
	if dropRate > 0 && randFloat() < dropRate {
		return len(b), nil
	}
	return c.PacketConn.WriteTo(b, a)
}

func tune(s *kcp.UDPSession) {
	s.SetStreamMode(true)
	s.SetWriteDelay(false)
	s.SetNoDelay(1, 10, 2, 1)
	s.SetWindowSize(256, 512)
	s.SetMtu(1322)
	s.SetACKNoDelay(true)
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return float64(ru.Utime.Nano()+ru.Stime.Nano()) / 1e9
}

func main() {
	listen := flag.String("listen", "", "UDP address to serve on")
	connect := flag.String("connect", "", "UDP address of an echo server")
	nbytes := flag.Int64("bytes", 0, "client: bytes to send and read back")
	flag.Float64Var(&dropRate, "drop", 0, "random datagram loss rate each way (0..1)")
	flag.Parse()
	switch {
	case *listen != "":
		serve(*listen)
	case *connect != "":
		client(*connect, *nbytes)
	default:
		flag.Usage()
		os.Exit(2)
	}
}

func serve(addr string) {
	ua, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		log.Fatal(err)
	}
	pc, err := net.ListenUDP("udp", ua)
	if err != nil {
		log.Fatal(err)
	}
	pc.SetReadBuffer(4 << 20)
	pc.SetWriteBuffer(4 << 20)
	l, err := kcp.ServeConn(nil, 10, 3, lossyConn{pc})
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("LISTEN %s\n", pc.LocalAddr())
	os.Stdout.Sync()
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			log.Fatal(err)
		}
		tune(s)
		go func() {
			io.Copy(s, s)
			s.Close()
		}()
	}
}

func client(addr string, n int64) {
	ua, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		log.Fatal(err)
	}
	pc, err := net.ListenUDP("udp", nil)
	if err != nil {
		log.Fatal(err)
	}
	pc.SetReadBuffer(4 << 20)
	pc.SetWriteBuffer(4 << 20)
	var convb [4]byte
	rand.Read(convb[:])
	s, err := kcp.NewConn3(binary.LittleEndian.Uint32(convb[:]), ua, nil, 10, 3, lossyConn{pc})
	if err != nil {
		log.Fatal(err)
	}
	tune(s)
	cpu0, t0 := cpuSeconds(), time.Now()
	done := make(chan error, 1)
	go func() {
		buf := make([]byte, 32768)
		var got int64
		for got < n {
			k, err := s.Read(buf)
			if err != nil {
				done <- err
				return
			}
			got += int64(k)
		}
		done <- nil
	}()
	buf := make([]byte, 32768)
	for sent := int64(0); sent < n; {
		k := int64(len(buf))
		if n-sent < k {
			k = n - sent
		}
		if _, err := s.Write(buf[:k]); err != nil {
			log.Fatal(err)
		}
		sent += k
	}
	if err := <-done; err != nil {
		log.Fatal(err)
	}
	fmt.Printf("SECONDS %.3f CPU %.3f\n", time.Since(t0).Seconds(), cpuSeconds()-cpu0)
}
