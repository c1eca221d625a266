// Command gobgen writes the sniffer-stream fixtures that the decoder tests and benchmarks read:
// streams made by Go's own gob encoder, and next to each the JSON that a Go receiver produces
// from the decoded samples, one line per sample.
//
// Usage (offline, no dependencies):
//
//	GOPROXY=off GOFLAGS=-mod=mod go run . ../../tests/fixtures/gob
//
// With "decode-bench STREAM N" it instead times Go's decoder on the first N samples of a stream,
// the way a Go receiver reads them (a fresh decoder per pass), and prints the nanoseconds of one
// pass; bench/bench_querysamples compares its own decoder with that.
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"math/rand"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

// The query sample as the sniffer sends it and the API receives it.
type QuerySample struct {
	Query           uint64      `json:"query,string"`
	Database        string      `json:"db"`
	User            string      `json:"user"`
	Origin          string      `json:"origin"`
	ApplicationName string      `json:"applicationName"`
	Host            uint64      `json:"host"`
	Ts              uint32      `json:"ts"`
	Latency         float64     `json:"latency"`
	Text            []byte      `json:"text"`
	Truncated       bool        `json:"truncated"`
	SampleError     string      `json:"sampleerror,omitempty"`
	SampleWarnings  uint32      `json:"samplewarnings,omitempty"`
	Plan            interface{} `json:"plan,omitempty"`
	FailedRules     []RuleResult
	ExplainError    *ExplainError     `json:"explainError,omitempty"`
	ConnectionId    string            `json:"connectionId,omitempty"`
	Internal        map[string][]byte `json:"-"`
	TextEmptyReason string            `json:"textEmptyReason,omitempty"`
}

type RuleResult struct {
	Id      string `json:"id"`
	Message string `json:"message,omitempty"`
}

type ExplainError struct {
	Code    int    `json:"code"`
	CodeStr string `json:"codeStr"`
	Message string `json:"message"`
}

// Plan values of kinds other than text, registered for the interface field.
type PlanNode struct {
	Op       string
	Cost     float64
	Rows     uint64
	Children []PlanNode
	Extra    interface{}
	Tags     map[string]string
	Flags    [2]bool
	Parent   *PlanNode
}

type PlanStep struct {
	Step  int
	Notes []string
}

func register() {
	gob.Register("")
	gob.Register(0)
	gob.Register(uint64(0))
	gob.Register(0.0)
	gob.Register(false)
	gob.Register([]byte(nil))
	gob.Register([]string(nil))
	gob.Register([]interface{}(nil))
	gob.Register(map[string]int(nil))
	gob.Register(map[int]string(nil))
	gob.Register(PlanNode{})
	gob.Register(PlanStep{})
}

func full() QuerySample {
	return QuerySample{
		Query:           18446744073709551615,
		Database:        "0",
		User:            "default",
		Origin:          "10.0.0.7:51234",
		ApplicationName: "shop <web> & api",
		Host:            4242,
		Ts:              1765883532,
		Latency:         0.001234,
		Text:            []byte("SET session:9f <\"blob\"> & more\x00\xff"),
		Truncated:       true,
		SampleError:     "sample error: \u2028 line separator",
		SampleWarnings:  3,
		Plan:            "EXPLAIN: full scan of keyspace <db0>",
		FailedRules: []RuleResult{
			{Id: "no-keys-star", Message: "KEYS * blocks the server"},
			{Id: "rule-without-message"},
		},
		ExplainError:    &ExplainError{Code: -42, CodeStr: "ERR_PLAN", Message: "cannot explain \"MULTI\""},
		ConnectionId:    "conn-17",
		Internal:        map[string][]byte{"b": []byte{1, 2}, "a": []byte("x")},
		TextEmptyReason: "",
	}
}

// Samples with every field kind, the zero sample, and a few partial ones: the types are defined
// once, before the first sample, and used by all.
func samples() []QuerySample {
	return []QuerySample{
		full(),
		{},
		{Query: 1, Text: []byte("GET user:1"), Ts: 1, Latency: 1e-7},
		{Query: 127, Host: 128, Latency: 1e21, ExplainError: &ExplainError{}, TextEmptyReason: "text-empty"},
		{Query: 1 << 32, Database: "ünïcödé 日本", Plan: "", Internal: map[string][]byte{}},
		{User: "bad\xffutf8 \xe2\x82 \x01\b\f\t\n\r\\ \u2029 \U0001F600", Origin: "\xed\xa0\x80"},
	}
}

// Samples whose plan is not text: numbers, lists, maps, records whose types the stream defines
// right before the sample that first needs them, and records inside records.
func plans() []QuerySample {
	leaf := PlanNode{Op: "scan", Cost: 2.5, Rows: 10, Flags: [2]bool{true, false}}
	return []QuerySample{
		{Query: 1, Plan: 42},
		{Query: 2, Plan: -7},
		{Query: 3, Plan: uint64(1) << 63},
		{Query: 4, Plan: 3.0},
		{Query: 5, Plan: true},
		{Query: 6, Plan: []byte("raw<plan>")},
		{Query: 7, Plan: []string{"a", "<b>", ""}},
		{Query: 8, Plan: map[string]int{"zeta": 1, "alpha": 2, "mid": 0}},
		{Query: 9, Plan: map[int]string{10: "ten", 9: "nine", -1: "minus"}},
		{Query: 10, Plan: PlanNode{
			Op: "join", Cost: 1e-9,
			Children: []PlanNode{leaf, {Op: "index"}},
			Extra:    PlanStep{Step: 2, Notes: []string{"hash"}},
			Tags:     map[string]string{"engine": "x & y"},
		}},
		{Query: 11, Plan: PlanStep{}},
		{Query: 12, Plan: []interface{}{1, "two", PlanStep{Step: 3}, nil}},
		{Query: 13, Plan: "text again"},
	}
}

// A sender whose record carries the same name but other fields: some unknown to the receiver,
// some missing, the rest in another order.
type EvolvedQuerySample struct {
	Extra           map[string][]int
	Text            []byte
	Query           uint64
	Nested          struct{ A, B string }
	Plan            interface{}
	Latency         float64
	Weights         []float64
	FailedRules     []RuleResult
	Comment         interface{}
	Database        string
	Ts              uint32
	Unused          int
	TextEmptyReason string
}

func evolved() []EvolvedQuerySample {
	return []EvolvedQuerySample{
		{Extra: map[string][]int{"k": {1, 2}}, Text: []byte("PING"), Query: 99,
			Nested: struct{ A, B string }{"a", "b"}, Plan: "p", Latency: 0.5,
			Weights: []float64{1.5, -2}, FailedRules: []RuleResult{{Id: "r"}},
			Comment: PlanStep{Step: 1}, Database: "3", Ts: 77, Unused: -5,
			TextEmptyReason: "comments-empty"},
		{Query: 100},
	}
}

var commands = []string{
	"GET user:%d", "SET session:%d %s", "HGETALL cart:%d", "ZADD leaderboard %d player:%d",
	"LPUSH queue:jobs {\"id\":%d,\"payload\":\"%s\"}", "EXPIRE token:%d 3600",
	"EVALSHA 6b1bf486c81ceb7edf3c093f4c48582e38c0e791 1 lock:%d %s", "MGET a:%d b:%d c:%d",
}

// A realistic stream for the throughput benchmark: varied commands, plans on some samples,
// failed rules on a few.
func benchSamples(n int) []QuerySample {
	r := rand.New(rand.NewSource(1))
	out := make([]QuerySample, n)
	for i := range out {
		cmd := commands[r.Intn(len(commands))]
		args := []interface{}{r.Intn(100000), strings.Repeat("v", r.Intn(40)), r.Intn(1000)}
		s := QuerySample{
			Query:           r.Uint64(),
			Database:        fmt.Sprint(r.Intn(16)),
			User:            "default",
			Origin:          fmt.Sprintf("10.0.%d.%d:%d", r.Intn(4), r.Intn(255), 30000+r.Intn(30000)),
			ApplicationName: "checkout-service",
			Host:            4242,
			Ts:              uint32(1765883532 + i/50),
			Latency:         r.Float64() / 100,
			Text:            []byte(fmt.Sprintf(cmd, args[:strings.Count(cmd, "%")]...)),
			ConnectionId:    fmt.Sprintf("conn-%d", r.Intn(200)),
		}
		if i%4 == 0 {
			s.Plan = "single-key lookup"
		}
		if i%10 == 0 {
			s.FailedRules = []RuleResult{{Id: "no-keys-star", Message: "full keyspace scan"}}
		}
		out[i] = s
	}
	return out
}

// encode writes the values into one stream and returns it with the offsets where each message
// sequence (definitions and value) ends.
func encode[T any](values []T) ([]byte, []int) {
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	var ends []int
	for i := range values {
		must(enc.Encode(&values[i]))
		ends = append(ends, buf.Len())
	}
	return buf.Bytes(), ends
}

// receive decodes a stream as the agent's Go peer would and writes each sample as JSON.
func receive(stream []byte, count int) []byte {
	dec := gob.NewDecoder(bytes.NewReader(stream))
	var out bytes.Buffer
	for i := 0; i < count; i++ {
		var s QuerySample
		must(dec.Decode(&s))
		line, err := json.Marshal(&s)
		must(err)
		out.Write(line)
		out.WriteByte('\n')
	}
	return out.Bytes()
}

func write(dir, name string, data []byte) {
	must(os.WriteFile(filepath.Join(dir, name), data, 0o644))
}

func writeSamples[T any](dir, name string, values []T) []int {
	stream, ends := encode(values)
	write(dir, name+".gob", stream)
	write(dir, name+".json", receive(stream, len(values)))
	return ends
}

// Top-level values of other kinds than records, for the generic decoder.
type AllKinds struct {
	B   bool
	I   int8
	U   uint16
	F   float32
	C   complex128
	S   string
	By  []byte
	Arr [3]int
	Sl  []uint
	M   map[string]bool
	Any interface{}
	Rec PlanStep
	Ptr *PlanStep
}

func kinds() []byte {
	var buf bytes.Buffer
	enc := gob.NewEncoder(&buf)
	must(enc.Encode(7))
	must(enc.Encode("text"))
	must(enc.Encode([]int{-1, 0, 1 << 40}))
	must(enc.Encode(map[string]bool{"yes": true}))
	must(enc.Encode(AllKinds{B: true, I: -128, U: 65535, F: 1.5, C: complex(1, -2), S: "s",
		By: []byte{0, 1}, Arr: [3]int{0, 5, 0}, Sl: []uint{300}, M: map[string]bool{"n": false},
		Any: 2.25, Rec: PlanStep{Step: 1}, Ptr: &PlanStep{Notes: []string{"n"}}}))
	must(enc.Encode(AllKinds{}))
	return buf.Bytes()
}

// decodeBench prints the mean time of decoding n samples from the stream in a fresh decoder.
func decodeBench(path string, n int) {
	stream, err := os.ReadFile(path)
	must(err)
	pass := func() {
		dec := gob.NewDecoder(bytes.NewReader(stream))
		for i := 0; i < n; i++ {
			var s QuerySample
			must(dec.Decode(&s))
		}
	}
	pass() // warm up
	passes := 0
	start := time.Now()
	for time.Since(start) < time.Second {
		pass()
		passes++
	}
	fmt.Println(time.Since(start).Nanoseconds() / int64(passes))
}

func main() {
	if len(os.Args) == 4 && os.Args[1] == "decode-bench" {
		register()
		n, err := strconv.Atoi(os.Args[3])
		must(err)
		decodeBench(os.Args[2], n)
		return
	}
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: gobgen OUTPUT_DIR | gobgen decode-bench STREAM N")
		os.Exit(2)
	}
	dir := os.Args[1]
	register()
	ends := writeSamples(dir, "samples", samples())
	stream, _ := encode(samples())
	// Cut in the middle of the second sample's message.
	write(dir, "cut.gob", stream[:(ends[0]+ends[1])/2])
	writeSamples(dir, "plans", plans())
	writeSamples(dir, "evolved", evolved())
	writeSamples(dir, "bench", benchSamples(1000))
	write(dir, "kinds.gob", kinds())
}

func must(err error) {
	if err != nil {
		panic(err)
	}
}
