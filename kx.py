import ssl,socket,sys
c=ssl.create_default_context(); c.check_hostname=False; c.verify_mode=ssl.CERT_NONE
if len(sys.argv)>2: c.set_ecdh_curve(sys.argv[2])
s=c.wrap_socket(socket.create_connection(('127.0.0.1',int(sys.argv[1]))))
s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"); print(s.recv(100)[:20], s.version())
