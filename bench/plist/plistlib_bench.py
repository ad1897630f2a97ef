# Times Python's plistlib on one file the way the C++ benchmark times the others: load is
# read + parse, save is serialise + write to a temporary file + fsync + rename.
# Prints "load <seconds per run>" and "save <seconds per run>".
import os, plistlib, sys, time

path, runs = sys.argv[1], int(sys.argv[2])
with open(path, 'rb') as f:
    value = plistlib.load(f)

def best(action):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)

def load():
    with open(path, 'rb') as f:
        plistlib.load(f)

def save():
    temporary = path + '.py.tmp'
    with open(temporary, 'wb') as f:
        plistlib.dump(value, f, sort_keys=True)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path + '.py')

print('load', best(load))
print('save', best(save))
