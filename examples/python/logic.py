"""A small simulation on the sample line, for the Python logic module.

Once the manager has loaded line 1, the script puts two machines on it
(press1 and lathe1, unless they were restored from the object cache). A
running machine finishes one part per run of its timer: the part is a
gearbox production named by a fresh order id, handed over to the manager and
removed from the line. Operators send one command per line and get one reply
line:

    status             OK line 1 press1 running 3 lathe1 stopped 0
    start <machine>    OK, or ERR ...
    stop <machine>     OK, or ERR ...
"""

import workshop

MACHINES = {"press1": "machine_press.xml", "lathe1": "machine_lathe.xml"}
STOPPED, RUNNING = 0, 1

line_id = None
produced = {name: 0 for name in MACHINES}


def timer_name(machine):
    return "work:" + machine


def on_line_loaded(loaded_line):
    global line_id
    line_id = loaded_line
    for name, config in MACHINES.items():
        # A machine restored from the cache exists already: create refuses.
        if workshop.line_id(name) < 0:
            workshop.create(config, name)
        # The simulation starts with every machine at rest.
        workshop.set_int(name, "State", STOPPED)
    workshop.trace("sample line %d ready: %s" % (line_id, " ".join(MACHINES)))


def work(timer, machine, elapsed_ms):
    """One run of a machine's timer: one part done."""
    order = workshop.order_id("GB", line_id)
    if not order or not workshop.create("gearbox.xml", order):
        workshop.trace("%s: no part made (order %r)" % (machine, order))
        return
    workshop.set_string(order, "OrderId", order)
    workshop.set_int(order, "Step", 1)
    workshop.set_float(order, "Weight", 12.5)
    workshop.save(order, "made by " + machine)
    workshop.delete(order)
    produced[machine] += 1


def interval_ms(machine):
    # Rate is parts per second at full speed; the timers run from the
    # server's one-second tick, so a second is the finest step.
    rate = workshop.get_float(machine, "Rate")
    return max(1000, int(1000 / rate)) if rate > 0 else 1000


def start(machine):
    if workshop.line_id(machine) < 0:
        return "ERR start no machine " + machine
    if workshop.get_int(machine, "State") == RUNNING:
        return "ERR start " + machine + " is running"
    workshop.set_int(machine, "State", RUNNING)
    workshop.add_timer(timer_name(machine), work, machine, interval_ms(machine))
    return "OK"


def stop(machine):
    if workshop.line_id(machine) < 0:
        return "ERR stop no machine " + machine
    if workshop.get_int(machine, "State") != RUNNING:
        return "ERR stop " + machine + " is stopped"
    workshop.set_int(machine, "State", STOPPED)
    workshop.del_timer(timer_name(machine))
    return "OK"


def status():
    if line_id is None:
        return "OK no line"
    words = ["OK line", str(line_id)]
    for name in MACHINES:
        running = workshop.get_int(name, "State") == RUNNING
        words += [name, "running" if running else "stopped", str(produced[name])]
    return " ".join(words)


def answer(line):
    words = line.split()
    if words == ["status"]:
        return status()
    if len(words) == 2 and words[0] in ("start", "stop"):
        if line_id is None:
            return "ERR " + words[0] + " no line"
        return (start if words[0] == "start" else stop)(words[1])
    return "ERR unknown command"


def on_client_msg(conn_id, line):
    workshop.send(conn_id, answer(line))
