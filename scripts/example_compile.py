"""What the example checks share about running the compiler: the compiler cache's settings
and g++'s collection floor (QORV_GCC_GC_HEAP_MB, as scripts/test.sh sets it for the builds)."""
import os
import re

# g++ flags that change no output: the compiler cache leaves them out of its hash.
IGNORED_OPTIONS = "--param=ggc-min-heapsize=*"


def is_gcc(compiler):
    return "clang" not in os.path.basename(compiler)


def gc_flags(compiler):
    """g++'s heap floor below which a compile never collects, when QORV_GCC_GC_HEAP_MB is set."""
    heap = os.environ.get("QORV_GCC_GC_HEAP_MB", "")
    if not heap or not is_gcc(compiler):
        return []
    if not re.fullmatch(r"[0-9]+", heap):
        raise SystemExit("QORV_GCC_GC_HEAP_MB must be a number of MiB, got %r" % heap)
    return ["--param=ggc-min-heapsize=%d" % (int(heap) * 1024)]


def cache_env(root, sloppiness=None):
    """The environment of a compile through ccache: paths below the tree hashed relative to it,
    and depend mode (the units are compiled with -MD), so a miss runs no preprocessor."""
    env = dict(os.environ, CCACHE_BASEDIR=root, CCACHE_NOHASHDIR="true", CCACHE_DEPEND="true",
               CCACHE_IGNOREOPTIONS=IGNORED_OPTIONS)
    if sloppiness:
        env["CCACHE_SLOPPINESS"] = sloppiness
    return env
