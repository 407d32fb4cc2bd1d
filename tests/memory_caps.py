"""One call short of memory, for child interpreters: the address space capped at its
current size plus a margin, and optionally malloc's free space taken first, so that
only the margin is left to allocate from wherever the call allocates."""
import contextlib
import resource

# The pieces taken from the free space, largest first, so that what is left is
# smaller than the smallest.
_PIECES = (1 << 20, 1 << 16, 1 << 12, 1 << 10, 600)


def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))


def _take_free_space(margin):
    """Fills what malloc holds free and the cap still allows, then hands `margin`
    bytes of it back; returns what it keeps."""
    held = []
    for size in _PIECES:
        try:
            while True:
                held.append(bytearray(size))
        except MemoryError:
            pass
    handed_back = 0
    while held and handed_back < margin:
        handed_back += len(held.pop())
    return held


@contextlib.contextmanager
def short_of_memory(margin, take_free_space=False):
    """Runs the body with `margin` bytes of address space to spare, or, with
    `take_free_space`, with malloc's free space taken and `margin` bytes of it handed
    back; the cap is lifted and the space freed on the way out."""
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = vm_size() + (0 if take_free_space else margin)
    resource.setrlimit(resource.RLIMIT_AS, (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))
    held = []
    try:
        if take_free_space:
            held = _take_free_space(margin)
        yield
    finally:
        del held
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
