# Reads a child through a pseudo-terminal to end of file with pexpect and prints the
# seconds it took, from the spawn to EOF, and the bytes read.
import sys
import time

import pexpect

start = time.monotonic()
child = pexpect.spawn(sys.argv[1], sys.argv[2:], timeout=None)
data = child.read()
child.close()
print(time.monotonic() - start, len(data))
