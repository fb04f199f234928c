# The benchmark's script: every line is answered like the console's ping.
import workshop


def on_client_msg(conn_id, line):
    workshop.send(conn_id, "OK pong")
