// vector: prints the handshake bytes of one tunnel handshake made with the
// public Go Noise library from fixed keys, so the C++ initiator can be
// checked byte for byte against an independent implementation.
//
// Usage: vector CLIENT_STATIC_PRIV CLIENT_EPHEMERAL_PRIV SERVER_STATIC_PRIV SERVER_EPHEMERAL_PRIV
// (each 32 bytes in hex). Output, one "name hex" per line:
//   msg1   handshake datagram 1 (type byte 1 and Noise message 1)
//   msg2   handshake datagram 2 (type byte 2 and Noise message 2, payload "hi")
//   t0     the server's first transport datagram (counter 0, payload "pong")
//   c0     the client's first transport datagram (counter 0, payload "ping")
package main

import (
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"log"
	"os"

	"github.com/flynn/noise"
)

var prologue = []byte("cjutybdy-ifcus-d9")
var suite = noise.NewCipherSuite(noise.DH25519, noise.CipherChaChaPoly, noise.HashBLAKE2s)

func key(s string) []byte {
	b, err := hex.DecodeString(s)
	if err != nil || len(b) != 32 {
		log.Fatalf("bad key %q", s)
	}
	return b
}

func keypair(priv []byte) noise.DHKey {
	kp, err := suite.GenerateKeypair(bytes.NewReader(priv))
	if err != nil {
		log.Fatal(err)
	}
	return kp
}

func seal(c noise.Cipher, ctr uint64, payload []byte) []byte {
	hdr := make([]byte, 12)
	hdr[0] = 3
	binary.BigEndian.PutUint64(hdr[4:], ctr)
	return c.Encrypt(hdr, ctr, hdr, payload)
}

func main() {
	if len(os.Args) != 5 {
		log.Fatal("usage: vector CS CE SS SE (hex private keys)")
	}
	cs, ce, ss, se := key(os.Args[1]), key(os.Args[2]), key(os.Args[3]), key(os.Args[4])
	skp := keypair(ss)
	ini, err := noise.NewHandshakeState(noise.Config{CipherSuite: suite, Pattern: noise.HandshakeIK,
		Initiator: true, Prologue: prologue, StaticKeypair: keypair(cs), PeerStatic: skp.Public,
		Random: bytes.NewReader(ce)})
	if err != nil {
		log.Fatal(err)
	}
	resp, err := noise.NewHandshakeState(noise.Config{CipherSuite: suite, Pattern: noise.HandshakeIK,
		Initiator: false, Prologue: prologue, StaticKeypair: skp, Random: bytes.NewReader(se)})
	if err != nil {
		log.Fatal(err)
	}
	m1, _, _, err := ini.WriteMessage([]byte{1}, nil)
	if err != nil {
		log.Fatal(err)
	}
	if _, _, _, err := resp.ReadMessage(nil, m1[1:]); err != nil {
		log.Fatal(err)
	}
	m2, rcs1, rcs2, err := resp.WriteMessage([]byte{2}, []byte("hi"))
	if err != nil {
		log.Fatal(err)
	}
	if _, _, _, err := ini.ReadMessage(nil, m2[1:]); err != nil {
		log.Fatal(err)
	}
	fmt.Printf("msg1 %x\n", m1)
	fmt.Printf("msg2 %x\n", m2)
	fmt.Printf("t0 %x\n", seal(rcs2.Cipher(), 0, []byte("pong")))
	fmt.Printf("c0 %x\n", seal(rcs1.Cipher(), 0, []byte("ping")))
}
