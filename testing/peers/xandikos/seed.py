"""Writes members straight into a Xandikos collection, in one commit: a
few thousand members in seconds, where PUT would take minutes.

usage: seed.py COLLECTION_DIR KIND COUNT STEM VERSION
KIND is "event" or "card". Member i is STEM-i.ics (or .vcf) with the UID
STEM-i; VERSION goes into its summary or name, so seeding again with
another VERSION changes every member.
"""
import os
import sys

from dulwich import porcelain
from dulwich.repo import Repo


def event(uid, i, version):
    day = 1 + i % 28
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//orvane tests//EN\r\nBEGIN:VEVENT\r\n"
            "UID:%s\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:202603%02dT090000Z\r\nDURATION:PT1H\r\n"
            "SUMMARY:Event %d %s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % (uid, day, i, version))


def card(uid, i, version):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Person %d %s\r\nN:%d;Person;;;\r\n"
            "EMAIL;TYPE=work:p%d@example.org\r\nEND:VCARD\r\n" % (uid, i, version, i, i))


def main(argv):
    directory, kind, count, stem, version = argv[1], argv[2], int(argv[3]), argv[4], argv[5]
    make, suffix = (event, ".ics") if kind == "event" else (card, ".vcf")
    paths = []
    for i in range(count):
        uid = "%s-%d" % (stem, i)
        path = os.path.join(directory, uid + suffix)
        with open(path, "w", newline="") as f:
            f.write(make(uid, i, version))
        paths.append(path)
    repo = Repo(directory)
    porcelain.add(repo, paths)
    porcelain.commit(repo, message=b"seed", author=b"seed <seed@example.org>",
                     committer=b"seed <seed@example.org>")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
