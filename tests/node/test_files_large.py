"""A file of a few hundred MiB shared to a channel: both receivers fetch it
whole with the default chunk length."""

import torvo_testbed as tt
from files_support import exit_unless_disk, FilesTestCase

SIZE = 300 << 20
CHUNK = 305600


class LargeShare(FilesTestCase):
    HOSTS = 3

    def test_large_file_reaches_both_receivers(self):
        path, data = self.make_file("large.bin", size=SIZE)
        self.fetch_by_both(path, data, SIZE, CHUNK, "x-large")


if __name__ == "__main__":
    # the shared file and what the receivers make of it
    exit_unless_disk(4 * SIZE)
    tt.main()
