#!/usr/bin/python3
"""Checks of the training-data generator's geometry and labels that the
trained models depend on: detector targets of stacked rows stay apart after
the pipeline's fixed 3 px growth, and every generated text is in the
recogniser's alphabet."""
import os
import random
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
# The vocabulary cache goes to a temporary folder, not into the source tree.
_cache = tempfile.TemporaryDirectory()
os.environ["GLASSHAND_MODELS_CACHE"] = _cache.name

import synth  # noqa: E402


def grown_rows(target):
    """Rows a detected region a..b covers after the pipeline's growth: a-3 .. b+2."""
    return target[1] - 3, target[3] + 2


def tearDownModule():
    _cache.cleanup()


class RowTargets(unittest.TestCase):
    def test_row_shrink_keeps_grown_rows_apart(self):
        # (box height, line pitch): bitmap terminals, dense lists, ordinary text
        cases = [(11, 12), (11, 13), (11, 14), (7, 8), (13, 15), (17, 20), (12, 18), (9, 30)]
        for height, pitch in cases:
            upper = (10, 20, 60, 20 + height - 1)
            lower = (10, 20 + pitch, 60, 20 + pitch + height - 1)
            up, down = synth.row_shrink(upper, lower)
            a = grown_rows(synth.target_rect(upper, 0, up))
            b = grown_rows(synth.target_rect(lower, down, 0))
            with self.subTest(height=height, pitch=pitch):
                self.assertLess(a[1], b[0], "grown rows overlap")
                self.assertLessEqual(abs(up - down), 1, "shrink split evenly")
                if pitch - height >= 5:
                    self.assertEqual((up, down), (0, 0), "rows far apart keep the plain target")

    def test_canvas_pulls_up_the_row_above(self):
        c = synth.Canvas(60, 120)
        upper, lower = (10, 10, 50, 20), (12, 23, 40, 33)  # 11 px rows at a 13 px pitch
        side = (70, 10, 100, 20)  # same row as upper, not above lower
        for b in (upper, side, lower):
            c.paint_word(b)
        ys_upper = [y for y in range(60) if c.target[y, 30]]
        ys_side = [y for y in range(60) if c.target[y, 85]]
        self.assertEqual(ys_side, list(range(11, 20)), "a word with no row close below keeps its target")
        upper_rows = [y for y in ys_upper if y <= 21]
        lower_rows = [y for y in ys_upper if y > 21]
        self.assertLess(upper_rows[-1] + 2, lower_rows[0] - 3)
        self.assertEqual(upper_rows[0], 11)
        self.assertEqual(lower_rows[-1], 32)


class Labels(unittest.TestCase):
    def test_generated_words_are_in_the_alphabet(self):
        rng = random.Random(5)
        gens = [lambda: synth.random_words(rng, 12), lambda: synth.terminal_words(rng),
                lambda: [synth.file_name(rng)]]
        for gen in gens:
            for _ in range(400):
                words = gen()
                self.assertTrue(words)
                for w in words:
                    self.assertTrue(w and " " not in w, repr(words))
                    synth.encode_label(w)  # raises for a character outside the alphabet


if __name__ == "__main__":
    unittest.main()
