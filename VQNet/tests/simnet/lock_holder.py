"""Another program that holds a file's advisory lock (flock), as a second process of the
same program rewriting the pin file does, until it is stopped or its standard input ends.

    lock_holder.py PATH

Prints "locked" once it holds the lock.
"""
import fcntl
import sys


def main():
    with open(sys.argv[1], "a+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        print("locked", flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
