// Checks a channel's log, as tools/publish serves it, with Go's
// golang.org/x/mod/sumdb/tlog, which shares none of the publisher's code:
// the checkpoint's signatures (P-256, the key IDs of the log's layout), its
// root against the hash tiles, every entry's inclusion proof, consistency
// from an earlier checkpoint, and that each served manifest is, byte for
// byte, the entry at its "log_index".
//
//	tlog_check -log DIR/www/log -first CHECKPOINT -key PUB.pem [-witness PUB.pem ...]
//	           [-cosigned N] [MANIFEST ...]
//
// Prints "ok N entries" and exits 0, or prints what failed and exits 1.
package main

import (
	"bytes"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/sha256"
	"crypto/x509"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"encoding/pem"
	"flag"
	"fmt"
	"os"
	"path/filepath"
	"strconv"
	"strings"

	"golang.org/x/mod/sumdb/tlog"
)

type list []string

func (l *list) String() string     { return strings.Join(*l, ",") }
func (l *list) Set(v string) error { *l = append(*l, v); return nil }

func fail(format string, args ...interface{}) {
	fmt.Printf("FAIL: "+format+"\n", args...)
	os.Exit(1)
}

// The log's tiles on disk, at the paths tlog-tiles gives them: Go's own
// path, without its height, with "entries" for its "data".
type dirTiles struct{ dir string }

func (d dirTiles) Height() int { return 8 }

func tilePath(t tlog.Tile) string {
	p := strings.TrimPrefix(t.Path(), "tile/8/")
	if strings.HasPrefix(p, "data/") {
		p = "entries/" + strings.TrimPrefix(p, "data/")
	}
	return filepath.Join("tile", p)
}

func (d dirTiles) ReadTiles(tiles []tlog.Tile) ([][]byte, error) {
	out := make([][]byte, len(tiles))
	for i, t := range tiles {
		data, err := os.ReadFile(filepath.Join(d.dir, tilePath(t)))
		if err != nil {
			return nil, err
		}
		if len(data) != t.W*tlog.HashSize {
			return nil, fmt.Errorf("%s: %d bytes, not %d", tilePath(t), len(data), t.W*tlog.HashSize)
		}
		out[i] = data
	}
	return out, nil
}

func (d dirTiles) SaveTiles([]tlog.Tile, [][]byte) {}

func readKey(path string) (*ecdsa.PublicKey, []byte) {
	data, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	block, _ := pem.Decode(data)
	if block == nil {
		fail("%s: no PEM block", path)
	}
	k, err := x509.ParsePKIXPublicKey(block.Bytes)
	if err != nil {
		fail("%s: %v", path, err)
	}
	pub := k.(*ecdsa.PublicKey)
	// The DER SPKI with the point uncompressed, whatever the file held.
	der, err := x509.MarshalPKIXPublicKey(&ecdsa.PublicKey{Curve: elliptic.P256(), X: pub.X, Y: pub.Y})
	if err != nil {
		fail("%s: %v", path, err)
	}
	return pub, der
}

type checkpoint struct {
	origin string
	size   int64
	root   tlog.Hash
	body   string
	sigs   map[string][][]byte
}

func readCheckpoint(path string) checkpoint {
	data, err := os.ReadFile(path)
	if err != nil {
		fail("%v", err)
	}
	text := string(data)
	i := strings.LastIndex(text, "\n\n")
	if i < 0 {
		fail("%s: not a signed note", path)
	}
	c := checkpoint{body: text[:i+1], sigs: map[string][][]byte{}}
	lines := strings.Split(c.body, "\n")
	if len(lines) != 4 {
		fail("%s: the body is not origin, size, root", path)
	}
	c.origin = lines[0]
	if c.size, err = strconv.ParseInt(lines[1], 10, 64); err != nil {
		fail("%s: size %q", path, lines[1])
	}
	if c.root, err = tlog.ParseHash(lines[2]); err != nil {
		fail("%s: root %q", path, lines[2])
	}
	for _, line := range strings.Split(strings.TrimSuffix(text[i+2:], "\n"), "\n") {
		f := strings.Split(line, " ")
		if len(f) != 3 || f[0] != "\u2014" {
			fail("%s: signature line %q", path, line)
		}
		sig, err := base64.StdEncoding.DecodeString(f[2])
		if err != nil || len(sig) < 5 {
			fail("%s: signature %q", path, f[2])
		}
		c.sigs[f[1]] = append(c.sigs[f[1]], sig)
	}
	return c
}

func digest(parts ...[]byte) []byte {
	h := sha256.New()
	for _, p := range parts {
		h.Write(p)
	}
	return h.Sum(nil)
}

// Checks the channel key's signature and counts the witnesses' cosignatures.
func checkSignatures(c checkpoint, key string, witnesses []string, cosigned int) {
	pub, der := readKey(key)
	ok := false
	for _, sig := range c.sigs[c.origin] {
		if bytes.Equal(sig[:4], digest(der)[:4]) && ecdsa.VerifyASN1(pub, digest([]byte(c.body)), sig[4:]) {
			ok = true
		}
	}
	if !ok {
		fail("the checkpoint of %d entries carries no signature of %s that verifies", c.size, key)
	}
	count := 0
	for _, w := range witnesses {
		wpub, wder := readKey(w)
		name := "quillmarsh-witness/" + hex.EncodeToString(digest(wder))[:16]
		id := digest([]byte(name), []byte("\n\x04"), wder)[:4]
		for _, sig := range c.sigs[name] {
			if len(sig) < 13 || !bytes.Equal(sig[:4], id) {
				continue
			}
			t := binary.BigEndian.Uint64(sig[4:12])
			msg := fmt.Sprintf("cosignature/v1\ntime %d\n%s", t, c.body)
			if t != 0 && ecdsa.VerifyASN1(wpub, digest([]byte(msg)), sig[12:]) {
				count++
				break
			}
		}
	}
	if count < cosigned {
		fail("the checkpoint of %d entries is cosigned by %d of the witnesses, not %d", c.size, count, cosigned)
	}
}

// Every entry, from the entry bundles.
func readEntries(tiles dirTiles, n int64) [][]byte {
	var entries [][]byte
	for start := int64(0); start < n; start += 256 {
		w := n - start
		if w > 256 {
			w = 256
		}
		t := tlog.Tile{H: 8, L: -1, N: start / 256, W: int(w)}
		data, err := os.ReadFile(filepath.Join(tiles.dir, tilePath(t)))
		if err != nil {
			fail("%v", err)
		}
		for len(data) > 0 {
			if len(data) < 2 || len(data) < 2+int(binary.BigEndian.Uint16(data)) {
				fail("%s: a bundle cut short", tilePath(t))
			}
			l := int(binary.BigEndian.Uint16(data))
			entries = append(entries, data[2:2+l])
			data = data[2+l:]
		}
		if int64(len(entries)) != start+w {
			fail("%s holds %d entries, not %d", tilePath(t), int64(len(entries))-start, w)
		}
	}
	return entries
}

func main() {
	dir := flag.String("log", "", "the served log folder")
	first := flag.String("first", "", "an earlier checkpoint file")
	key := flag.String("key", "", "the channel's public key")
	cosigned := flag.Int("cosigned", 0, "how many of the witnesses must have cosigned")
	var witnesses list
	flag.Var(&witnesses, "witness", "a witness's public key (repeat)")
	flag.Parse()

	last := readCheckpoint(filepath.Join(*dir, "checkpoint"))
	old := readCheckpoint(*first)
	checkSignatures(last, *key, witnesses, *cosigned)
	checkSignatures(old, *key, witnesses, *cosigned)
	if old.origin != last.origin {
		fail("origins differ: %q, %q", old.origin, last.origin)
	}
	tiles := dirTiles{*dir}
	hr := tlog.TileHashReader(tlog.Tree{N: last.size, Hash: last.root}, tiles)
	th, err := tlog.TreeHash(last.size, hr)
	if err != nil || th != last.root {
		fail("the tiles do not hash to the checkpoint's root: %v %v", th, err)
	}
	entries := readEntries(tiles, last.size)
	for i, e := range entries {
		n := int64(i)
		stored, err := hr.ReadHashes([]int64{tlog.StoredHashIndex(0, n)})
		if err != nil || stored[0] != tlog.RecordHash(e) {
			fail("entry %d: its leaf hash is not the tile's: %v", i, err)
		}
		p, err := tlog.ProveRecord(last.size, n, hr)
		if err != nil {
			fail("entry %d: %v", i, err)
		}
		if err := tlog.CheckRecord(p, last.size, last.root, n, tlog.RecordHash(e)); err != nil {
			fail("entry %d: inclusion: %v", i, err)
		}
	}
	p, err := tlog.ProveTree(last.size, old.size, hr)
	if err != nil {
		fail("consistency proof %d to %d: %v", old.size, last.size, err)
	}
	if err := tlog.CheckTree(p, last.size, last.root, old.size, old.root); err != nil {
		fail("consistency %d to %d: %v", old.size, last.size, err)
	}
	for _, m := range flag.Args() {
		data, err := os.ReadFile(m)
		if err != nil {
			fail("%v", err)
		}
		var env struct{ Payload []byte }
		var body struct {
			LogIndex *int64 `json:"log_index"`
		}
		if json.Unmarshal(data, &env) != nil || json.Unmarshal(env.Payload, &body) != nil || body.LogIndex == nil {
			fail("%s: no log_index in its payload", m)
		}
		if *body.LogIndex >= last.size || !bytes.Equal(entries[*body.LogIndex], data) {
			fail("%s is not, byte for byte, entry %d", m, *body.LogIndex)
		}
	}
	fmt.Printf("ok %d entries, consistent from %d, %d manifests logged\n", last.size, old.size, len(flag.Args()))
}
