"""Makes the members of a large test collection, as fast as the servers
allow: written straight into a Xandikos collection in one commit (a few
thousand members in seconds, where PUT would take minutes), or joined into
one text for a server that takes a whole collection in one PUT (Radicale).

usage: seed.py COLLECTION_DIR KIND COUNT STEM VERSION [PAD]
       seed.py --joined FILE KIND COUNT STEM VERSION [PAD]
KIND is "event" or "card". Member i is STEM-i.ics (or .vcf) with the UID
STEM-i; VERSION goes into its summary or name, so seeding again with
another VERSION changes every member. PAD, when given, is the length of a
description (events) or of a base64 photo (cards) that each member
carries, folded as clients fold it.
"""
import base64
import os
import sys


def folded(line):
    out = line[:75]
    for i in range(75, len(line), 74):
        out += "\r\n " + line[i:i + 74]
    return out + "\r\n"


def padding(i, length):
    """length bytes that differ from member to member."""
    seed = ("member %d " % i).encode()
    raw = (seed * (length // len(seed) + 1))[:length * 3 // 4]
    return base64.b64encode(raw).decode()[:length]


def event(uid, i, version, pad):
    day = 1 + i % 28
    description = folded("DESCRIPTION:" + padding(i, pad)) if pad else ""
    return ("BEGIN:VEVENT\r\nUID:%s\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:202603%02dT090000Z\r\n"
            "DURATION:PT1H\r\nSUMMARY:Event %d %s\r\n%sEND:VEVENT\r\n" % (uid, day, i, version, description))


def calendar(body):
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//orvane tests//EN\r\n" + body + "END:VCALENDAR\r\n"


def card(uid, i, version, pad):
    photo = folded("PHOTO;ENCODING=b;TYPE=JPEG:" + padding(i, pad)) if pad else ""
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Person %d %s\r\nN:%d;Person;;;\r\n"
            "EMAIL;TYPE=work:p%d@example.org\r\n%sEND:VCARD\r\n" % (uid, i, version, i, i, photo))


def members(kind, count, stem, version, pad):
    make = event if kind == "event" else card
    for i in range(count):
        uid = "%s-%d" % (stem, i)
        yield uid, make(uid, i, version, pad)


def seed_xandikos(directory, kind, count, stem, version, pad):
    from dulwich import porcelain
    from dulwich.repo import Repo

    suffix = ".ics" if kind == "event" else ".vcf"
    paths = []
    for uid, text in members(kind, count, stem, version, pad):
        path = os.path.join(directory, uid + suffix)
        with open(path, "w", newline="") as f:
            f.write(calendar(text) if kind == "event" else text)
        paths.append(path)
    repo = Repo(directory)
    porcelain.add(repo, paths)
    porcelain.commit(repo, message=b"seed", author=b"seed <seed@example.org>",
                     committer=b"seed <seed@example.org>")


def write_joined(path, kind, count, stem, version, pad):
    texts = [text for _, text in members(kind, count, stem, version, pad)]
    with open(path, "w", newline="") as f:
        f.write(calendar("".join(texts)) if kind == "event" else "".join(texts))


def main(argv):
    joined = argv[1] == "--joined"
    args = argv[2:] if joined else argv[1:]
    target, kind, count, stem, version = args[0], args[1], int(args[2]), args[3], args[4]
    pad = int(args[5]) if len(args) > 5 else 0
    if joined:
        write_joined(target, kind, count, stem, version, pad)
    else:
        seed_xandikos(target, kind, count, stem, version, pad)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
