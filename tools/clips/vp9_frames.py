"""VP9 samples as the packager needs them: the frames of a superframe, and
how long each frame's uncompressed header is, which must stay clear.

Standard library only: the tests read samples with it too.
"""

KEY_FRAME = 0
CS_RGB = 7
SYNC_CODE = 0x498342
# segmentation_feature_bits and segmentation_feature_signed, per feature.
FEATURE_BITS = (8, 6, 2, 0)
FEATURE_SIGNED = (True, True, False, False)


def superframe(sample):
    """The frames of a sample: (start, size) of each frame its superframe
    index lists, and the index's size; the whole sample and 0 without one."""
    if sample:
        marker = sample[-1]
        if marker & 0xE0 == 0xC0:
            count, width = (marker & 7) + 1, ((marker >> 3) & 3) + 1
            index = 2 + count * width
            if len(sample) >= index and sample[-index] == marker:
                sizes = [int.from_bytes(sample[len(sample) - index + 1 + i * width:][:width], "little")
                         for i in range(count)]
                if sum(sizes) + index != len(sample):
                    raise ValueError(f"a superframe index lists {sum(sizes)} bytes of frames in a "
                                     f"{len(sample)}-byte sample")
                frames, at = [], 0
                for size in sizes:
                    frames.append((at, size))
                    at += size
                return frames, index
    return [(0, len(sample))], 0


class Bits:
    def __init__(self, data):
        self.data, self.position = data, 0

    def f(self, n):
        value = 0
        for _ in range(n):
            byte = self.position >> 3
            if byte >= len(self.data):
                raise ValueError("a VP9 frame header runs past its frame")
            value = value << 1 | (self.data[byte] >> (7 - (self.position & 7))) & 1
            self.position += 1
        return value

    def su(self, n):
        """A value of n bits and its sign bit."""
        value = self.f(n)
        return -value if self.f(1) else value


class HeaderReader:
    """Reads the uncompressed headers of one stream's frames in order: a frame
    may take its size from a reference slot an earlier frame filled."""

    def __init__(self):
        self.slots = [None] * 8  # (width, height) per reference slot

    def header_size(self, frame):
        """The length of the frame's uncompressed header in bytes."""
        b = Bits(frame)
        if b.f(2) != 2:
            raise ValueError("not a VP9 frame (frame marker)")
        profile = b.f(1) | b.f(1) << 1
        if profile == 3:
            b.f(1)
        if b.f(1):  # show_existing_frame: frame_to_show_map_idx, nothing more
            b.f(3)
            return (b.position + 7) // 8
        frame_type, show_frame, error_resilient = b.f(1), b.f(1), b.f(1)
        if frame_type == KEY_FRAME:
            self.sync_code(b)
            self.color_config(b, profile)
            size = self.frame_size(b)
            self.render_size(b)
            refresh = 0xFF
        else:
            intra_only = b.f(1) if not show_frame else 0
            if not error_resilient:
                b.f(2)  # reset_frame_context
            if intra_only:
                self.sync_code(b)
                if profile > 0:
                    self.color_config(b, profile)
                refresh = b.f(8)
                size = self.frame_size(b)
                self.render_size(b)
            else:
                refresh = b.f(8)
                refs = []
                for _ in range(3):
                    refs.append(b.f(3))
                    b.f(1)  # ref_frame_sign_bias
                size = None
                for ref in refs:
                    if b.f(1):  # found_ref
                        size = self.slots[ref]
                        if size is None:
                            raise ValueError("a VP9 frame takes its size from an empty reference slot")
                        break
                if size is None:
                    size = self.frame_size(b)
                self.render_size(b)
                b.f(1)  # allow_high_precision_mv
                if not b.f(1):  # is_filter_switchable
                    b.f(2)
        if not error_resilient:
            b.f(2)  # refresh_frame_context, frame_parallel_decoding_mode
        b.f(2)  # frame_context_idx
        self.loop_filter_params(b)
        self.quantization_params(b)
        self.segmentation_params(b)
        self.tile_info(b, size[0])
        b.f(16)  # header_size_in_bytes: the compressed header's
        for slot in range(8):
            if refresh >> slot & 1:
                self.slots[slot] = size
        return (b.position + 7) // 8

    @staticmethod
    def sync_code(b):
        if b.f(24) != SYNC_CODE:
            raise ValueError("a VP9 frame without its sync code")

    @staticmethod
    def color_config(b, profile):
        if profile >= 2:
            b.f(1)  # ten_or_twelve_bit
        if b.f(3) != CS_RGB:
            b.f(1)  # color_range
            if profile in (1, 3):
                b.f(3)  # subsampling_x, subsampling_y, reserved_zero
        elif profile in (1, 3):
            b.f(1)

    @staticmethod
    def frame_size(b):
        return b.f(16) + 1, b.f(16) + 1

    @staticmethod
    def render_size(b):
        if b.f(1):
            b.f(32)

    @staticmethod
    def loop_filter_params(b):
        b.f(9)  # loop_filter_level, loop_filter_sharpness
        if b.f(1) and b.f(1):  # loop_filter_delta_enabled, loop_filter_delta_update
            for _ in range(4 + 2):  # reference deltas, then mode deltas
                if b.f(1):
                    b.su(6)

    @staticmethod
    def quantization_params(b):
        b.f(8)  # base_q_idx
        for _ in range(3):  # delta_q_y_dc, delta_q_uv_dc, delta_q_uv_ac
            if b.f(1):
                b.su(4)

    @staticmethod
    def segmentation_params(b):
        if not b.f(1):
            return
        if b.f(1):  # segmentation_update_map
            for _ in range(7):
                if b.f(1):
                    b.f(8)
            if b.f(1):  # segmentation_temporal_update
                for _ in range(3):
                    if b.f(1):
                        b.f(8)
        if b.f(1):  # segmentation_update_data
            b.f(1)  # segmentation_abs_or_delta_update
            for _ in range(8):
                for bits, signed in zip(FEATURE_BITS, FEATURE_SIGNED):
                    if b.f(1):
                        b.f(bits)
                        if signed:
                            b.f(1)

    @staticmethod
    def tile_info(b, width):
        sb64_cols = (((width + 7) >> 3) + 7) >> 3
        min_log2 = 0
        while (64 << min_log2) < sb64_cols:
            min_log2 += 1
        max_log2 = 1
        while (sb64_cols >> max_log2) >= 4:
            max_log2 += 1
        cols = min_log2
        while cols < max_log2 - 1 and b.f(1):
            cols += 1
        if b.f(1):  # tile_rows_log2, then its increment
            b.f(1)


def subsamples(sample, headers):
    """(clear, protected) per frame: its uncompressed header clear, the rest
    protected in whole 16-byte blocks, the bytes short of a block moved to
    the clear front; then a superframe index as clear bytes of its own."""
    frames, index = superframe(sample)
    pairs = []
    for start, size in frames:
        header = headers.header_size(sample[start:start + size])
        protected = size - header
        protected -= protected % 16
        pairs.append((size - protected, protected))
    if index:
        pairs.append((index, 0))
    return pairs
