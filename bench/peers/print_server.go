// Command print_server is the Go net/http peer of the print benchmarks: it does what the
// agent's POST /print does for a network printer, with the standard library only. It reads
// the JSON request, decodes data_base64, connects to address:port (5 s), sends every byte,
// half-closes its side and waits for the printer's close (10 s from the connection), then
// answers {"code":1,"data":{"printed":true},"message":"OK"}. Jobs for one printer go out one
// at a time, as the agent sends them. GET /health answers a small JSON.
//
// With -cert and -key it serves HTTPS, where net/http offers HTTP/2 by ALPN; otherwise plain
// HTTP/1.1.
package main

import (
	"encoding/base64"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"strconv"
	"sync"
	"time"
)

// The agent's body limit: a larger request is refused before its data is decoded.
const maxBody = 64 << 20

type printRequest struct {
	ConnType   string `json:"conn_type"`
	Address    string `json:"address"`
	Port       int    `json:"port"`
	DataBase64 string `json:"data_base64"`
}

type answer struct {
	Code    int         `json:"code"`
	Data    interface{} `json:"data,omitempty"`
	Message string      `json:"message"`
}

// printers holds one lock per printer (host:port), so that its jobs are sent one at a time.
type printers struct {
	mu    sync.Mutex
	locks map[string]*sync.Mutex
}

func (p *printers) lock(key string) *sync.Mutex {
	p.mu.Lock()
	defer p.mu.Unlock()
	l, ok := p.locks[key]
	if !ok {
		l = &sync.Mutex{}
		p.locks[key] = l
	}
	return l
}

func reply(w http.ResponseWriter, status int, a answer) {
	h := w.Header()
	h.Set("Access-Control-Allow-Origin", "*")
	h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS")
	h.Set("Access-Control-Max-Age", "86400")
	h.Set("Access-Control-Allow-Private-Network", "true")
	h.Set("Access-Control-Allow-Headers", "Content-Type")
	h.Set("Content-Type", "application/json")
	body, err := json.Marshal(a)
	if err != nil {
		status, body = http.StatusInternalServerError, []byte(`{"code":0,"message":"internal error"}`)
	}
	body = append(body, '\n')
	h.Set("Content-Length", strconv.Itoa(len(body)))
	w.WriteHeader(status)
	_, _ = w.Write(body)
}

// send delivers data to the printer at addr and returns once the printer has closed its side
// after reading everything.
func send(addr string, data []byte) error {
	conn, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		return err
	}
	defer conn.Close()
	if err := conn.SetDeadline(time.Now().Add(10 * time.Second)); err != nil {
		return err
	}
	if _, err := conn.Write(data); err != nil {
		return err
	}
	tcp, ok := conn.(*net.TCPConn)
	if !ok {
		return errors.New("not a TCP connection")
	}
	if err := tcp.CloseWrite(); err != nil {
		return err
	}
	// What the printer sends back is read and dropped until it closes.
	_, err = io.Copy(io.Discard, conn)
	return err
}

func (p *printers) print(w http.ResponseWriter, r *http.Request) {
	if r.Method == http.MethodOptions {
		reply(w, http.StatusNoContent, answer{Code: 1, Message: "OK"})
		return
	}
	if r.Method != http.MethodPost {
		reply(w, http.StatusMethodNotAllowed, answer{Message: "method not allowed"})
		return
	}
	var req printRequest
	if err := json.NewDecoder(http.MaxBytesReader(w, r.Body, maxBody)).Decode(&req); err != nil {
		reply(w, http.StatusBadRequest, answer{Message: "invalid JSON: " + err.Error()})
		return
	}
	if req.ConnType != "" && req.ConnType != "lan" {
		reply(w, http.StatusBadRequest, answer{Message: "only conn_type lan is served here"})
		return
	}
	if req.Address == "" || req.Port <= 0 || req.Port > 65535 {
		reply(w, http.StatusBadRequest, answer{Message: "address and port required"})
		return
	}
	if req.DataBase64 == "" {
		reply(w, http.StatusBadRequest, answer{Message: "data_base64 required"})
		return
	}
	data, err := base64.StdEncoding.DecodeString(req.DataBase64)
	if err != nil {
		reply(w, http.StatusBadRequest, answer{Message: "invalid data_base64: " + err.Error()})
		return
	}
	addr := net.JoinHostPort(req.Address, strconv.Itoa(req.Port))
	l := p.lock(addr)
	l.Lock()
	err = send(addr, data)
	l.Unlock()
	if err != nil {
		reply(w, http.StatusBadGateway, answer{Message: err.Error()})
		return
	}
	log.Printf("[print] type=lan addr=%s bytes=%d", req.Address, len(data))
	reply(w, http.StatusOK, answer{Code: 1, Data: map[string]bool{"printed": true}, Message: "OK"})
}

func health(w http.ResponseWriter, r *http.Request) {
	reply(w, http.StatusOK, answer{Code: 1, Data: map[string]interface{}{"name": "go-print-server", "ok": true}, Message: "OK"})
}

func main() {
	addr := flag.String("addr", "127.0.0.1:9110", "listen address")
	cert := flag.String("cert", "", "TLS certificate (PEM); with -key serves HTTPS and HTTP/2")
	key := flag.String("key", "", "TLS private key (PEM)")
	flag.Parse()

	p := &printers{locks: map[string]*sync.Mutex{}}
	mux := http.NewServeMux()
	mux.HandleFunc("/print", p.print)
	mux.HandleFunc("/health", health)
	srv := &http.Server{
		Addr:              *addr,
		Handler:           mux,
		ReadHeaderTimeout: 30 * time.Second,
		IdleTimeout:       120 * time.Second,
	}

	var err error
	if *cert != "" || *key != "" {
		fmt.Printf("listening on https://%s\n", *addr)
		err = srv.ListenAndServeTLS(*cert, *key)
	} else {
		fmt.Printf("listening on http://%s\n", *addr)
		err = srv.ListenAndServe()
	}
	log.Fatal(err)
}
