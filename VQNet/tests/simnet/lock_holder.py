"""Another program that holds a file's advisory lock (flock), as a second process of the
same program rewriting the pin file does, until it is stopped or its standard input ends.

    lock_holder.py PATH [LINE GO]

Prints "locked" once it holds the lock. With LINE and GO: once the file GO exists, appends
LINE (and a line end) to PATH under the lock, prints "written" and lets the lock go, as a
process that pinned a recorder meanwhile does.
"""
import fcntl
import os
import sys
import time


def main():
    with open(sys.argv[1], "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        print("locked", flush=True)
        if len(sys.argv) >= 4:
            go = sys.argv[3]
            deadline = time.monotonic() + 60
            while not os.path.exists(go) and time.monotonic() < deadline:
                time.sleep(0.005)
            held.write(sys.argv[2] + "\n")
            held.flush()
            os.fsync(held.fileno())
            fcntl.flock(held, fcntl.LOCK_UN)
            print("written", flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
