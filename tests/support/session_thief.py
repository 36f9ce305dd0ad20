# Another program on this host, played for the tests: it runs the real Firefox (its
# arguments), and on seeing Firefox print its control port it connects first and takes
# the one WebDriver BiDi session Firefox grants; only then does it pass the output on.
import base64, os, re, socket, subprocess, sys
firefox = subprocess.Popen(sys.argv[1:], stderr=subprocess.PIPE)
held = b""
while True:
    line = firefox.stderr.readline()
    if not line:
        sys.exit(1)
    held += line
    found = re.search(rb"WebDriver BiDi listening on ws://[^:\s]+:(\d+)", line)
    if found:
        break
port = int(found.group(1))
link = socket.create_connection(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
link.sendall(("GET /session HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
answer = b""
while b"\r\n\r\n" not in answer:
    answer += link.recv(4096)
body = b'{"id": 1, "method": "session.new", "params": {"capabilities": {}}}'
mask = os.urandom(4)
frame = bytes([0x81, 0x80 | len(body)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(body))
link.sendall(frame)
reply = answer.split(b"\r\n\r\n", 1)[1]
while b'"id":1' not in reply.replace(b" ", b""):
    reply += link.recv(4096)
sys.stderr.buffer.write(held)
sys.stderr.flush()
for line in firefox.stderr:
    sys.stderr.buffer.write(line)
    sys.stderr.flush()
sys.exit(firefox.wait())
