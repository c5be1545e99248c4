// scale_peer: an SSH server on Go's x/crypto/ssh for bench/scale_bench.sh,
// which holds thousands of logged-in sessions in one process. It runs no
// programs: a "shell" shows the prompt "$ " and echoes what it is sent, an
// "exec" writes "ready\n" and then holds the channel the same way; either
// ends when the client closes it. Terminal and environment requests are
// granted and ignored.
//
//	scale_peer -user NAME [-listen 127.0.0.1:0]   (password in BRISK_PASSWORD)
//
// It prints "listening PORT" once it accepts connections, and on SIGTERM or
// SIGINT the count of logins it took before it exits.
package main

import (
	"crypto/rand"
	"crypto/rsa"
	"crypto/subtle"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"os/signal"
	"sync/atomic"
	"syscall"

	"golang.org/x/crypto/ssh"
)

var logins, open int64

func main() {
	user := flag.String("user", "", "the one user name taken")
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on (loopback only)")
	flag.Parse()
	password := os.Getenv("BRISK_PASSWORD")
	if *user == "" || password == "" {
		log.Fatal("scale_peer: -user and BRISK_PASSWORD are needed")
	}
	key, err := rsa.GenerateKey(rand.Reader, 2048)
	if err != nil {
		log.Fatal(err)
	}
	signer, err := ssh.NewSignerFromKey(key)
	if err != nil {
		log.Fatal(err)
	}
	config := &ssh.ServerConfig{
		PasswordCallback: func(c ssh.ConnMetadata, given []byte) (*ssh.Permissions, error) {
			if subtle.ConstantTimeCompare([]byte(c.User()), []byte(*user)) == 1 &&
				subtle.ConstantTimeCompare(given, []byte(password)) == 1 {
				return nil, nil
			}
			return nil, fmt.Errorf("password refused")
		},
	}
	config.AddHostKey(signer)
	l, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	if host, _, _ := net.SplitHostPort(l.Addr().String()); !net.ParseIP(host).IsLoopback() {
		log.Fatal("scale_peer: listens on loopback only")
	}
	fmt.Printf("listening %d\n", l.Addr().(*net.TCPAddr).Port)
	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGTERM, syscall.SIGINT)
	go func() {
		<-stop
		fmt.Printf("logins %d, open at the end %d\n", atomic.LoadInt64(&logins), atomic.LoadInt64(&open))
		os.Exit(0)
	}()
	for {
		c, err := l.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go serve(c, config)
	}
}

func serve(c net.Conn, config *ssh.ServerConfig) {
	defer c.Close()
	conn, channels, requests, err := ssh.NewServerConn(c, config)
	if err != nil {
		return
	}
	atomic.AddInt64(&logins, 1)
	atomic.AddInt64(&open, 1)
	defer atomic.AddInt64(&open, -1)
	defer conn.Close()
	go ssh.DiscardRequests(requests)
	for nc := range channels {
		if nc.ChannelType() != "session" {
			nc.Reject(ssh.UnknownChannelType, "only sessions")
			continue
		}
		ch, reqs, err := nc.Accept()
		if err != nil {
			return
		}
		go session(ch, reqs)
	}
}

func session(ch ssh.Channel, reqs <-chan *ssh.Request) {
	defer ch.Close()
	started := false
	for req := range reqs {
		switch req.Type {
		case "shell", "exec":
			ok := !started
			req.Reply(ok, nil)
			if !ok {
				continue
			}
			started = true
			greeting := "$ "
			if req.Type == "exec" {
				greeting = "ready\n"
			}
			go func() {
				io.WriteString(ch, greeting)
				io.Copy(ch, ch)
				ch.SendRequest("exit-status", false, ssh.Marshal(struct{ Status uint32 }{0}))
				ch.Close()
			}()
		default:
			req.Reply(req.WantReply && (req.Type == "pty-req" || req.Type == "env" || req.Type == "window-change"), nil)
		}
	}
}
