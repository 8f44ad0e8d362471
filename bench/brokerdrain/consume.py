# What an operator would write instead of brokerdrain: a python3-stomp consumer that
# decodes each Base64 body and writes it into a file of its own, named like brokerdrain's.
# Prints the seconds from the first message's arrival to the last one's file.
import base64, os, sys, threading, time, uuid
import stomp

port, queue, count, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
broker = "127.0.0.1_%d" % port
done = threading.Event()
seen = 0
first = None

class Writer(stomp.ConnectionListener):
    def on_message(self, frame):
        global seen, first
        if first is None:
            first = time.monotonic()
        body = frame.body
        try:
            content = base64.b64decode(body.strip(), validate=True)
        except Exception:
            content = body.encode() if isinstance(body, str) else body
        now = time.localtime()
        name = "msg_%s_%s_%s.json" % (time.strftime("%Y%m%d_%H%M%S", now), broker, uuid.uuid4())
        with open(os.path.join(out, name), "wb") as f:
            f.write(("[%s] " % time.strftime("%Y-%m-%d %H:%M:%S", now)).encode() + content)
        seen += 1
        if seen == count:
            print("%.6f" % (time.monotonic() - first), flush=True)
            done.set()

os.makedirs(out, exist_ok=True)
c = stomp.Connection([("127.0.0.1", port)], auto_decode=False)
c.set_listener("w", Writer())
c.connect(wait=True)
c.subscribe(queue, id="1", ack="auto")
done.wait()
c.disconnect()
