"""Independent broker client for the AMQP client tests (pika).

Usage: RabbitmqClient_peek.py declare|delete|delete-exchange|count|get NAME [N]
Credentials come from PEEK_MQ_USER / PEEK_MQ_PASSWORD.
  declare: a durable-less, non-auto-delete queue; prints "ok".
  delete:  deletes the queue; prints "ok".
  delete-exchange: deletes the exchange NAME; prints "ok".
  count:   prints "left <n>", or "missing" when the queue does not exist.
  get:     takes up to N messages (auto-ack); one line per message with the
           body in hex ("-" for an empty body) and "noprops" when the message
           carries no property at all, otherwise its properties; then
           "left <n>".
"""
import os
import sys

import pika

# The test helpers' guard: the broker at 127.0.0.1 is the private one only
# inside a run of scripts/testenv.sh.
sys.dont_write_bytecode = True  # the checkout stays as it is
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from tests.e2e.harness import require_testenv  # noqa: E402


def main():
    require_testenv()
    mode, queue = sys.argv[1], sys.argv[2]
    creds = pika.PlainCredentials(os.environ["PEEK_MQ_USER"], os.environ["PEEK_MQ_PASSWORD"])
    conn = pika.BlockingConnection(pika.ConnectionParameters(
        host="127.0.0.1", port=5672, virtual_host="/", credentials=creds))
    ch = conn.channel()
    if mode == "declare":
        ch.queue_declare(queue=queue, durable=False, auto_delete=False)
        print("ok")
    elif mode == "delete":
        ch.queue_delete(queue=queue)
        print("ok")
    elif mode == "delete-exchange":
        ch.exchange_delete(exchange=queue)
        print("ok")
    elif mode == "count":
        try:
            ok = ch.queue_declare(queue=queue, passive=True)
            print("left %d" % ok.method.message_count)
        except pika.exceptions.ChannelClosedByBroker:
            print("missing")
    elif mode == "get":
        for _ in range(int(sys.argv[3])):
            method, props, body = ch.basic_get(queue=queue, auto_ack=True)
            if method is None:
                break
            fields = {k: v for k, v in vars(props).items() if v is not None}
            print("%s %s" % (body.hex() or "-", "noprops" if not fields else repr(fields)))
        ok = ch.queue_declare(queue=queue, passive=True)
        print("left %d" % ok.method.message_count)
    if conn.is_open:
        conn.close()


if __name__ == "__main__":
    main()
