// tarref prints what Go's archive/tar and compress/gzip make of given inputs, so
// that the tests of platform/tar can compare our archives with Go's.
//
// Usage: tarref MODE < requests. One JSON request per line; one answer per line,
// a JSON object whose values are the base64 of the answer's bytes.
//
//	tar     {"format": "ustar"|"pax"|"gnu"|"", "entries": [{"name", "linkname", "type",
//	         "mode", "uid", "gid", "uname", "gname", "mtime", "content" (base64)}]}
//	        -> {"tar": the archive} or {"error": msg}
//	gunzip  "base64 of a gzip stream" -> {"out": the decompressed bytes} or {"error": msg}
package main

import (
	"archive/tar"
	"bufio"
	"bytes"
	"compress/gzip"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"os"
	"time"
)

type entry struct {
	Name, Linkname, Type, Uname, Gname string
	Mode, Uid, Gid, Mtime              int64
	Content                            []byte
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: tarref MODE < requests")
		os.Exit(2)
	}
	mode := os.Args[1]
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 256<<20)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		line := in.Bytes()
		if len(bytes.TrimSpace(line)) == 0 {
			continue
		}
		answer, err := run(mode, line)
		if err != nil {
			fmt.Fprintf(os.Stderr, "tarref %s: %v\n", mode, err)
			os.Exit(1)
		}
		enc := map[string]string{}
		for k, v := range answer {
			enc[k] = base64.StdEncoding.EncodeToString(v)
		}
		b, _ := json.Marshal(enc)
		out.Write(b)
		out.WriteByte('\n')
	}
}

func run(mode string, line []byte) (map[string][]byte, error) {
	switch mode {
	case "tar":
		var q struct {
			Format  string
			Entries []entry
		}
		if err := json.Unmarshal(line, &q); err != nil {
			return nil, err
		}
		var buf bytes.Buffer
		w := tar.NewWriter(&buf)
		for _, e := range q.Entries {
			h := &tar.Header{Name: e.Name, Linkname: e.Linkname, Mode: e.Mode, Uid: int(e.Uid),
				Gid: int(e.Gid), Uname: e.Uname, Gname: e.Gname, Size: int64(len(e.Content))}
			if e.Type != "" {
				h.Typeflag = e.Type[0]
			} else {
				h.Typeflag = tar.TypeReg
			}
			if h.Typeflag != tar.TypeReg {
				h.Size = 0
			}
			if e.Mtime != 0 {
				h.ModTime = time.Unix(e.Mtime, 0)
			}
			switch q.Format {
			case "ustar":
				h.Format = tar.FormatUSTAR
			case "pax":
				h.Format = tar.FormatPAX
			case "gnu":
				h.Format = tar.FormatGNU
			}
			if err := w.WriteHeader(h); err != nil {
				return map[string][]byte{"error": []byte(err.Error())}, nil
			}
			if _, err := w.Write(e.Content); err != nil {
				return map[string][]byte{"error": []byte(err.Error())}, nil
			}
		}
		if err := w.Close(); err != nil {
			return map[string][]byte{"error": []byte(err.Error())}, nil
		}
		return map[string][]byte{"tar": buf.Bytes()}, nil
	case "gunzip":
		var data []byte
		if err := json.Unmarshal(line, &data); err != nil {
			return nil, err
		}
		r, err := gzip.NewReader(bytes.NewReader(data))
		if err != nil {
			return map[string][]byte{"error": []byte(err.Error())}, nil
		}
		got, err := io.ReadAll(r)
		if err != nil {
			return map[string][]byte{"error": []byte(err.Error())}, nil
		}
		return map[string][]byte{"out": got}, nil
	}
	return nil, fmt.Errorf("unknown mode %q", mode)
}
