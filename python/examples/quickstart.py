"""Discover, connect, store an image, run it: python3 quickstart.py IMAGE_FILE [PORT]"""
import sys

import kestrel

try:
    port = sys.argv[2] if len(sys.argv) > 2 else kestrel.discover()[0].connect_name
    with kestrel.Programmer(port) as programmer:
        # Replacing keeps the example repeatable; without it a second run fails as a duplicate.
        image = programmer.add_image(sys.argv[1], replace=True)
        result = programmer.run(image, timeout=30)
        print(f"{port}: image {image} finished, passed={result.passed}, errors={result.errors}")
except kestrel.KestrelError as error:
    sys.exit(f"failed: {error.operation}: code {error.code}: {error.text}")
