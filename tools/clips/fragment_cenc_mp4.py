#!/usr/bin/env python3
"""Cuts a whole (non-fragmented) MP4 'cenc' file into fragments.

FFmpeg encrypts whole files correctly but drops the sample encryption data
when it writes fragments; this tool takes its whole-file output and writes
the same samples, still encrypted, as a fragmented file: an empty sample
table in moov with mvex, then per video key frame one moof (a traf per
track with tfhd, tfdt, trun, senc, saiz, saio) and one mdat.

    fragment_cenc_mp4.py WHOLE.mp4 FRAGMENTED.mp4
"""

import struct
import sys

# Run from the source tree: no bytecode cache left beside the tools.
sys.dont_write_bytecode = True
from mp4box import add_mvex, cut, find_path, fragmented_file, full_box, moof_and_mdat, tracks_of


def per_sample_iv_size(stsd):
    at = stsd.payload.find(b"tenc")
    if at < 0:
        raise ValueError("no tenc box: the track is not encrypted")
    return stsd.payload[at + 4 + 7]


def read_senc(track):
    """Each sample's raw auxiliary information: IV, then its subsamples."""
    stbl = find_path(track.trak, b"mdia", b"minf", b"stbl")
    senc = stbl.find(b"senc")
    if senc is None:
        raise ValueError("no senc box: not FFmpeg's 'cenc' output")
    flags = struct.unpack_from(">I", senc.payload)[0] & 0xFFFFFF
    has_subsamples = bool(flags & 2)
    iv_size = per_sample_iv_size(stbl.find(b"stsd"))
    n = struct.unpack_from(">I", senc.payload, 4)[0]
    if n != len(track.samples):
        raise ValueError(f"senc has {n} entries for {len(track.samples)} samples")
    aux, at = [], 8
    for _ in range(n):
        start = at
        at += iv_size
        if has_subsamples:
            at += 2 + 6 * struct.unpack_from(">H", senc.payload, at)[0]
        aux.append(senc.payload[start:at])
    return has_subsamples, aux


def fragment(data):
    top, moov, tracks = tracks_of(data)
    aux = {t.id: read_senc(t) for t in tracks}
    for track in tracks:
        track.empty_tables()
    add_mvex(moov, tracks)

    def encryption_boxes(track, first, last, at):
        has_subsamples, entries = aux[track.id][0], aux[track.id][1][first:last]
        senc = full_box(b"senc", 0, 2 if has_subsamples else 0,
                        struct.pack(">I", len(entries)) + b"".join(entries))
        saiz = full_box(b"saiz", 0, 0, struct.pack(">BI", 0, len(entries)) + bytes(len(a) for a in entries))
        # saio points at the first IV in senc, relative to the moof: past
        # senc's own header, version and flags, and count.
        saio = full_box(b"saio", 0, 0, struct.pack(">II", 1, at + 8 + 4 + 4))
        return [senc, saiz, saio]

    head = b"".join(b.encode() for b in top if b.kind == b"ftyp") + moov.encode()
    return fragmented_file(head, tracks, cut(tracks), lambda sequence, ranges, decode:
                           moof_and_mdat(sequence, ranges, decode, encryption_boxes))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(fragment(data))


if __name__ == "__main__":
    main()
