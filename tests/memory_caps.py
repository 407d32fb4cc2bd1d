"""One call short of memory, for child interpreters (the tests run this module in a
fresh interpreter, never in their own): the address space capped at its current size
plus a margin, or capped at its size with malloc's free space taken first and only the
margin handed back, so that the call fails wherever it allocates more."""
import contextlib
import ctypes
import resource

_libc = ctypes.CDLL(None)
_libc.malloc.restype = ctypes.c_void_p
_libc.free.argtypes = [ctypes.c_void_p]
_libc.mallopt(-8, 1)  # M_ARENA_MAX: a thread's own arena would reserve its space up front

# Blocks of 1 MiB, then of half that size, down to 2 KiB, then of every size the
# thread's cache keeps apart (24 to 1032 bytes): cached blocks of one size serve no
# other.
_SIZES = [1 << k for k in range(20, 10, -1)] + list(range(1032, 23, -16))
_blocks = (ctypes.c_void_p * (1 << 20))()
_ends = (ctypes.c_ssize_t * len(_SIZES))()
_taken = ctypes.c_ssize_t(0)


def vm_size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))


def _take_free_space(margin):
    """Takes blocks of each size in turn until malloc has none left, then frees the
    largest that fit in the margin. Nothing here allocates once malloc is full."""
    for k, size in enumerate(_SIZES):
        while _taken.value < len(_blocks) and (p := _libc.malloc(size)):
            _blocks[_taken.value] = p
            _taken.value += 1
        _ends[k] = _taken.value
    left = margin
    for k, size in enumerate(_SIZES):
        end = _ends[k]
        while left >= size and end > (_ends[k - 1] if k else 0):
            end -= 1
            left -= size
            _libc.free(_blocks[end])
            _blocks[end] = None


def _give_back():
    for k in range(_taken.value):
        _libc.free(_blocks[k])  # free(NULL) does nothing
        _blocks[k] = None
    _taken.value = 0


@contextlib.contextmanager
def short_of_memory(margin, take_free_space=False):
    """Runs the body with `margin` bytes of address space to spare, or, with
    `take_free_space`, with malloc's free space taken and `margin` bytes of it handed
    back; the space is freed and the cap lifted on the way out."""
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = vm_size() + (0 if take_free_space else margin)
    resource.setrlimit(resource.RLIMIT_AS, (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))
    try:
        if take_free_space:
            _take_free_space(margin)
        yield
    finally:
        _give_back()
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
