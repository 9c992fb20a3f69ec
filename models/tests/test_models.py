#!/usr/bin/python3
"""Contract test of the committed OCR model files, as OpenCV's dnn module runs them.

  test_models.py MODELS_DIR

Checks the declared input shapes that the pipeline reads from the files, the
output shapes and value ranges, dynamic batch and width of the recogniser, and
that the models still find and read the fixture text."""
import json
import os
import sys
import unittest

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(HERE, "..")
ALPHABET = (" 0123456789" + "".join(chr(c) for c in range(0x21, 0x30)) +
            "".join(chr(c) for c in range(0x3A, 0x41)) + "".join(chr(c) for c in range(0x5B, 0x61)) +
            "".join(chr(c) for c in range(0x7B, 0x7F)) + "E" + "ABCDEFGHIJKLMNOPQRSTUVWXYZ" +
            "abcdefghijklmnopqrstuvwxyz")


def _varint(buf, i):
    v = shift = 0
    while True:
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return v, i


def _fields(buf):
    """(field number, wire type, value) of one protobuf message; value is bytes for wire type 2."""
    i = 0
    while i < len(buf):
        key, i = _varint(buf, i)
        f, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _varint(buf, i)
        elif wt == 2:
            n, i = _varint(buf, i)
            v, i = buf[i:i + n], i + n
        elif wt == 1:
            v, i = buf[i:i + 8], i + 8
        elif wt == 5:
            v, i = buf[i:i + 4], i + 4
        else:
            raise ValueError("unsupported wire type %d" % wt)
        yield f, wt, v


def declared_input_shape(path):
    """Dimensions of the graph's first input that is not an initialiser:
    an int for a fixed dimension, a str for a symbolic one."""
    with open(path, "rb") as f:
        data = f.read()
    graph = next(v for f, wt, v in _fields(data) if f == 7 and wt == 2)
    inits, inputs = set(), []
    for f, wt, v in _fields(graph):
        if f == 5 and wt == 2:
            inits.update(bytes(x).decode() for ff, _, x in _fields(v) if ff == 8)
        elif f == 11 and wt == 2:
            inputs.append(v)
    for vi in inputs:
        fields = list(_fields(vi))
        name = next(bytes(v).decode() for f, _, v in fields if f == 1)
        if name in inits:
            continue
        typ = next(v for f, _, v in fields if f == 2)
        tensor = next(v for f, _, v in _fields(typ) if f == 1)
        shape = next(v for f, _, v in _fields(tensor) if f == 2)
        dims = []
        for f, _, d in _fields(shape):
            if f == 1:
                dd = {ff: vv for ff, _, vv in _fields(d)}
                dims.append(dd[1] if 1 in dd else bytes(dd.get(2, b"")).decode())
        return dims
    raise ValueError("no input")


def decode(scores):
    best = scores.argmax(-1)
    out, prev = [], 0
    for c in best:
        if c != prev and c != 0:
            out.append(ALPHABET[c - 1])
        prev = c
    return "".join(out)


class Models(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.det_path = os.path.join(MODELS, "text-detection.onnx")
        cls.rec_path = os.path.join(MODELS, "text-recognition.onnx")
        cls.det = cv2.dnn.readNetFromONNX(cls.det_path)
        cls.rec = cv2.dnn.readNetFromONNX(cls.rec_path)
        with open(os.path.join(HERE, "fixtures.json")) as f:
            cls.fixtures = json.load(f)

    def test_declared_shapes(self):
        det = declared_input_shape(self.det_path)
        self.assertEqual(len(det), 4)
        self.assertTrue(all(isinstance(d, int) and d > 0 for d in det[2:]), det)
        rec = declared_input_shape(self.rec_path)
        self.assertEqual(len(rec), 4)
        self.assertEqual(rec[1:3], [1, 32])
        self.assertIsInstance(rec[0], str, "batch must be dynamic")
        self.assertIsInstance(rec[3], str, "width must be dynamic")

    def test_recogniser_dynamic_batch_and_width(self):
        for n, w in [(1, 50), (3, 150), (20, 2400)]:
            x = np.random.default_rng(n).random((n, 1, 32, w), dtype=np.float32) - np.float32(0.5)
            self.rec.setInput(x)
            out = self.rec.forward()
            self.assertEqual(out.shape, (w // 4, n, 97))
            # log-probabilities over the 97 classes
            np.testing.assert_allclose(np.exp(out).sum(-1), 1.0, atol=1e-3)

    def test_recogniser_reads_fixture_lines(self):
        for case in self.fixtures["lines"]:
            img = cv2.imread(os.path.join(HERE, case["file"]), cv2.IMREAD_GRAYSCALE)
            x = (img.astype(np.float32) / np.float32(255.0) - np.float32(0.5))[None, None]
            self.rec.setInput(np.ascontiguousarray(x))
            self.assertEqual(decode(self.rec.forward()[:, 0]), case["text"], case["file"])

    def test_detector_marks_text_only(self):
        dims = declared_input_shape(self.det_path)
        hm, wm = dims[2], dims[3]
        bgr = cv2.imread(os.path.join(HERE, self.fixtures["screen"]["file"]))
        rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB).astype(np.float32) / np.float32(255.0)
        grey = (np.float32(-0.5) + np.float32(0.299) * rgb[..., 0] + np.float32(0.587) * rgb[..., 1]
                + np.float32(0.114) * rgb[..., 2]).astype(np.float32)
        h, w = grey.shape
        x = np.full((hm, wm), -0.5, np.float32)  # padded at the bottom and right, as the pipeline does
        x[:h, :w] = grey
        self.det.setInput(x[None, None])
        prob = self.det.forward()
        self.assertEqual(prob.shape, (1, 1, hm, wm))
        prob = prob[0, 0]
        self.assertGreaterEqual(prob.min(), 0.0)
        self.assertLessEqual(prob.max(), 1.0)
        self.assertLess(prob[h + 8:, :].max(), 0.2, "padding must not read as text")
        mask = (prob[:h, :w] > 0.2).astype(np.uint8)
        for x0, y0, x1, y1 in self.fixtures["screen"]["boxes"]:
            inside = mask[y0:y1 + 1, x0:x1 + 1]
            self.assertGreater(inside.mean(), 0.4, "text box %s not marked" % ((x0, y0, x1, y1),))
        text_area = np.zeros_like(mask)
        for x0, y0, x1, y1 in self.fixtures["screen"]["boxes"]:
            text_area[y0 - 3:y1 + 4, x0 - 3:x1 + 4] = 1
        self.assertEqual(int((mask & (1 - text_area)).sum()), 0, "text marked outside the words")


if __name__ == "__main__":
    unittest.main()
