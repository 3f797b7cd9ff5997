// relaypeer: a relay server for tests, built from public Go libraries
// (flynn/noise, xtaci/kcp-go v5, xtaci/smux v2) with the tunnel's settings,
// so that the C++ client is checked against an independent other end.
//
// Usage: server -listen 127.0.0.1:7000 -key-file <file holding the private key, base64>
//                 -capture "127.0.0.0/8,192.0.2.0/24" [-genkey] [-reply "ERR x"]
//                 [-drop 0.05] [-echo] [-stall]
//
// The private key is read from a file, never taken on the command line,
// where every user of the machine could read it.
//
// -echo skips KCP and answers every opened transport datagram with the same
// payload sealed back ("echo N bytes from ADDR" is logged), so the sealed
// layer can be checked on its own.
package main

import (
	"bufio"
	"crypto/rand"
	"encoding/base64"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/flynn/noise"
	kcp "github.com/xtaci/kcp-go"
	"github.com/xtaci/smux"
	"golang.org/x/crypto/curve25519"
)

var prologue = []byte("cjutybdy-ifcus-d9")
var suite = noise.NewCipherSuite(noise.DH25519, noise.CipherChaChaPoly, noise.HashBLAKE2s)

type peer struct {
	msg1    []byte // the handshake message this peer was made from
	msg2    []byte // our answer, resent for a byte-identical repeat of msg1
	mu      sync.Mutex
	send    noise.Cipher
	recv    noise.Cipher
	counter uint64
	seen    map[uint64]bool // simple replay set (test server)
	clientStatic []byte
}

// sealConn is a net.PacketConn over the UDP socket that runs the Noise IK
// responder for new sources and seals/opens transport datagrams.
type sealConn struct {
	pc    *net.UDPConn
	kp    noise.DHKey
	mu    sync.Mutex
	peers map[string]*peer
	rbuf  []byte
	stats struct{ handshakes, opened, dropped int }
}

func (c *sealConn) handshake(msg []byte, addr net.Addr) {
	c.mu.Lock()
	old := c.peers[addr.String()]
	c.mu.Unlock()
	if old != nil && string(old.msg1) == string(msg) {
		c.pc.WriteTo(old.msg2, addr)
		return
	}
	hs, err := noise.NewHandshakeState(noise.Config{CipherSuite: suite, Pattern: noise.HandshakeIK,
		Initiator: false, Prologue: prologue, StaticKeypair: c.kp, Random: rand.Reader})
	if err != nil {
		log.Printf("hs state: %v", err)
		return
	}
	if _, _, _, err := hs.ReadMessage(nil, msg[1:]); err != nil {
		log.Printf("handshake read from %v: %v", addr, err)
		return
	}
	payload := []byte(os.Getenv("REFRELAY_HS_PAYLOAD"))
	out, cs1, cs2, err := hs.WriteMessage([]byte{2}, payload)
	if err != nil || cs1 == nil {
		log.Printf("handshake write: %v", err)
		return
	}
	p := &peer{msg1: msg, msg2: out, send: cs2.Cipher(), recv: cs1.Cipher(), seen: map[uint64]bool{}, clientStatic: hs.PeerStatic()}
	c.mu.Lock()
	c.peers[addr.String()] = p
	c.stats.handshakes++
	c.mu.Unlock()
	log.Printf("handshake ok from %v client=%s", addr, base64.StdEncoding.EncodeToString(p.clientStatic))
	c.pc.WriteTo(out, addr)
}

func (c *sealConn) ReadFrom(b []byte) (int, net.Addr, error) {
	// kcp-go reads from one goroutine, so one receive buffer serves every call.
	if c.rbuf == nil {
		c.rbuf = make([]byte, 65536)
	}
	buf := c.rbuf
	for {
		n, addr, err := c.pc.ReadFrom(buf)
		if err != nil {
			return 0, nil, err
		}
		d := buf[:n]
		if n == 0 {
			continue
		}
		switch d[0] {
		case 1:
			if n == 97 {
				c.handshake(append([]byte(nil), d...), addr)
			}
			continue
		case 3:
			if n < 28 || n-28 > len(b) || d[1] != 0 || d[2] != 0 || d[3] != 0 {
				continue
			}
			c.mu.Lock()
			p := c.peers[addr.String()]
			c.mu.Unlock()
			if p == nil {
				continue
			}
			ctr := binary.BigEndian.Uint64(d[4:12])
			p.mu.Lock()
			pt, err := p.recv.Decrypt(b[:0], ctr, d[:12], d[12:])
			if err != nil || p.seen[ctr] {
				p.mu.Unlock()
				c.mu.Lock(); c.stats.dropped++; c.mu.Unlock()
				continue
			}
			p.seen[ctr] = true
			p.mu.Unlock()
			if drop := dropRate; drop > 0 && randFloat() < drop {
				continue
			}
			return len(pt), addr, nil
		default:
			continue
		}
	}
}

func (c *sealConn) WriteTo(b []byte, addr net.Addr) (int, error) {
	c.mu.Lock()
	p := c.peers[addr.String()]
	c.mu.Unlock()
	if p == nil {
		return 0, errors.New("no peer")
	}
	if drop := dropRate; drop > 0 && randFloat() < drop {
		return len(b), nil
	}
	p.mu.Lock()
	hdr := make([]byte, 12)
	hdr[0] = 3
	binary.BigEndian.PutUint64(hdr[4:], p.counter)
	out := p.send.Encrypt(hdr, p.counter, hdr, b)
	p.counter++
	p.mu.Unlock()
	if d := sendDelay; d > 0 {
		time.AfterFunc(d, func() { c.pc.WriteTo(out, addr) })
		return len(b), nil
	}
	_, err := c.pc.WriteTo(out, addr)
	return len(b), err
}
func (c *sealConn) Close() error                       { return c.pc.Close() }
func (c *sealConn) LocalAddr() net.Addr                { return c.pc.LocalAddr() }
func (c *sealConn) SetDeadline(t time.Time) error      { return c.pc.SetDeadline(t) }
func (c *sealConn) SetReadDeadline(t time.Time) error  { return c.pc.SetReadDeadline(t) }
func (c *sealConn) SetWriteDeadline(t time.Time) error { return c.pc.SetWriteDeadline(t) }

var dropRate float64

// Held back before each datagram is sent: a relay that far away (one way;
// the round trip grows by as much).
var sendDelay time.Duration

// stallStreams: a relay that stays alive (its session answers keep-alives)
// but never reads a game stream past the destination, so the stream's
// window never reopens and the client's writes stand still.
var stallStreams bool

func randFloat() float64 {
	var b [8]byte
	rand.Read(b[:])
	return float64(binary.LittleEndian.Uint64(b[:])>>11) / float64(1<<53)
}

func main() {
	listen := flag.String("listen", "127.0.0.1:7000", "UDP listen address")
	keyFile := flag.String("key-file", "", "file holding the server private key, base64")
	echo := flag.Bool("echo", false, "echo sealed datagrams instead of running KCP")
	genkey := flag.Bool("genkey", false, "print a new private and public key and exit")
	capture := flag.String("capture", "127.0.0.0/8", "comma-separated capture entries")
	reply := flag.String("reply", "", "raw first line to send instead of the OK line")
	flag.Float64Var(&dropRate, "drop", 0, "random datagram loss rate each way (0..1)")
	flag.DurationVar(&sendDelay, "delay", 0, "delay before each datagram sent (a distant relay)")
	flag.BoolVar(&stallStreams, "stall", false, "never read game streams after the destination (misbehaving relay)")
	flag.Parse()
	if *genkey {
		priv := make([]byte, 32)
		rand.Read(priv)
		pub, _ := curve25519.X25519(priv, curve25519.Basepoint)
		fmt.Println(base64.StdEncoding.EncodeToString(priv))
		fmt.Println(base64.StdEncoding.EncodeToString(pub))
		return
	}
	keyText, err := os.ReadFile(*keyFile)
	if err != nil {
		log.Fatalf("read -key-file: %v", err)
	}
	priv, err := base64.StdEncoding.DecodeString(strings.TrimSpace(string(keyText)))
	if err != nil || len(priv) != 32 {
		log.Fatalf("bad key in -key-file")
	}
	pub, _ := curve25519.X25519(priv, curve25519.Basepoint)
	ua, err := net.ResolveUDPAddr("udp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	pc, err := net.ListenUDP("udp", ua)
	if err != nil {
		log.Fatal(err)
	}
	pc.SetReadBuffer(4 << 20)
	pc.SetWriteBuffer(4 << 20)
	sc := &sealConn{pc: pc, kp: noise.DHKey{Private: priv, Public: pub}, peers: map[string]*peer{}}
	if *echo {
		log.Printf("refrelay listening on %s pub=%s", pc.LocalAddr(), base64.StdEncoding.EncodeToString(pub))
		serveEcho(sc)
		return
	}
	l, err := kcp.ServeConn(nil, 10, 3, sc)
	if err != nil {
		log.Fatal(err)
	}
	log.Printf("refrelay listening on %s pub=%s", pc.LocalAddr(), base64.StdEncoding.EncodeToString(pub))
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			log.Fatal(err)
		}
		go serveSession(s, *capture, *reply)
	}
}

func serveSession(s *kcp.UDPSession, capture, reply string) {
	s.SetStreamMode(true)
	s.SetWriteDelay(false)
	s.SetNoDelay(1, 10, 2, 1)
	s.SetWindowSize(256, 512)
	s.SetMtu(1322)
	s.SetACKNoDelay(true)
	cfg := smux.DefaultConfig()
	cfg.Version = 2
	cfg.MaxStreamBuffer = 2097152
	mux, err := smux.Server(s, cfg)
	if err != nil {
		log.Printf("smux: %v", err)
		return
	}
	log.Printf("kcp session conv=%d from %v", s.GetConv(), s.RemoteAddr())
	for {
		st, err := mux.AcceptStream()
		if err != nil {
			log.Printf("session end: %v", err)
			return
		}
		go serveStream(st, capture, reply)
	}
}

func serveStream(st *smux.Stream, capture, reply string) {
	defer st.Close()
	br := bufio.NewReader(st)
	n, err := br.ReadByte()
	if err != nil {
		return
	}
	dest := make([]byte, n)
	if _, err := io.ReadFull(br, dest); err != nil {
		return
	}
	d := string(dest)
	if d == "tarvosel-control:capture-list-v1" {
		var sb strings.Builder
		if reply != "" {
			sb.WriteString(reply + "\r\n")
		} else {
			sb.WriteString("OK tarvosel-capture-list-v1\r\n")
			for _, e := range strings.Split(capture, ",") {
				sb.WriteString(e + "\r\n")
			}
		}
		st.Write([]byte(sb.String()))
		log.Printf("capture list served")
		return
	}
	log.Printf("stream %d to %s", st.ID(), d)
	if stallStreams {
		log.Printf("stream %d stalled", st.ID())
		<-st.GetDieCh()
		return
	}
	tc, err := net.DialTimeout("tcp", d, 5*time.Second)
	if err != nil {
		log.Printf("dial %s: %v", d, err)
		return
	}
	defer tc.Close()
	// The tunnel has no half-close: when either side ends, both are ended.
	done := make(chan struct{}, 2)
	go func() { io.Copy(tc, br); done <- struct{}{} }()
	go func() { io.Copy(st, tc); done <- struct{}{} }()
	<-done
	tc.Close()
	st.Close()
	<-done
}

// serveEcho answers every transport datagram that opens with its payload,
// sealed back to its sender.
func serveEcho(sc *sealConn) {
	buf := make([]byte, 65536)
	for {
		n, addr, err := sc.ReadFrom(buf)
		if err != nil {
			log.Fatalf("echo read: %v", err)
		}
		log.Printf("echo %d bytes from %v", n, addr)
		if _, err := sc.WriteTo(buf[:n], addr); err != nil {
			log.Printf("echo write: %v", err)
		}
	}
}
