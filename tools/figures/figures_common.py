"""What the measurement scripts of this folder share: where the checkout and its tools are, and the
split of speakers (or voices) into folds for the cross-validated figures."""
import hashlib
import os
import sys

# The folder of the tools (tools/), which the scripts' default paths start from, and the checkout.
TOOLS = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
ROOT = os.path.dirname(TOOLS)


def folds_of(keys_seconds, n):
    """Keys to folds, each fold about as long: the longest first, each to the shortest fold so far
    (ties by a hash of the key, so the split does not follow the names' order)."""
    order = sorted(keys_seconds.items(), key=lambda kv: (-kv[1], hashlib.sha1(kv[0].encode()).hexdigest()))
    load = [0.0] * n
    out = {}
    for key, sec in order:
        f = min(range(n), key=lambda i: (load[i], i))
        out[key] = f
        load[f] += sec
    return out


def require_shared(path, what="the shared test media"):
    """These tools measure on the shared media beside the checkout (a clone alone has none): stop with a
    message naming the folder when it is missing."""
    if not os.path.isdir(path):
        sys.exit("%s: %s are not at %s (give their folder with --fixtures or --refs)"
                 % (os.path.basename(sys.argv[0]), what, path))
