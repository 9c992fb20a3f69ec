"""The two networks. Both are plain convolutional graphs that OpenCV's dnn
module (4.6) imports: no recurrent layers, no Squeeze after a convolution with
a dynamic width."""
import torch
import torch.nn as nn
import torch.nn.functional as F

NUM_CLASSES = 97


def cbr(cin, cout, k=3, s=1, p=None, d=1):
    if p is None:
        p = tuple((kk // 2) * d for kk in ((k, k) if isinstance(k, int) else k))
    return nn.Sequential(nn.Conv2d(cin, cout, k, s, p, dilation=d, bias=False),
                         nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class Recognizer(nn.Module):
    """[N, 1, 32, W] grey in -0.5..0.5 -> [W/4, N, 97] log-probabilities."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(
            cbr(1, 32), nn.MaxPool2d(2, 2),                    # 16 x W/2
            cbr(32, 64), nn.MaxPool2d(2, 2),                   # 8 x W/4
            cbr(64, 96), cbr(96, 96), nn.MaxPool2d((2, 1)),    # 4 x W/4
            cbr(96, 128), cbr(128, 128), nn.MaxPool2d((2, 1)),  # 2 x W/4
            cbr(128, 160, k=(2, 3), p=(0, 1)),                 # 1 x W/4
            cbr(160, 160, k=(1, 5), p=(0, 2)),
            cbr(160, 160, k=(1, 5), p=(0, 4), d=2),
        )
        self.head = nn.Conv2d(160, NUM_CLASSES, 1)

    def forward(self, x):
        y = self.head(self.body(x))           # N, C, 1, T
        n, c = y.shape[0], y.shape[1]
        y = y.reshape(n, c, -1)               # N, C, T  (a Reshape, not a Squeeze)
        y = y.permute(2, 0, 1)                # T, N, C
        return F.log_softmax(y, dim=2)


class Detector(nn.Module):
    """[1, 1, H, W] grey in -0.5..0.5 -> [1, 1, H, W] text probability.

    A small U-shaped network with additive skips: full resolution is kept for
    the thin gaps between small words, 1/16 gives context (frames, icons)."""

    def __init__(self):
        super().__init__()
        self.e0 = cbr(1, 8)
        self.e1 = nn.Sequential(cbr(8, 16, s=2), cbr(16, 16))
        self.e2 = nn.Sequential(cbr(16, 32, s=2), cbr(32, 32))
        self.e3 = nn.Sequential(cbr(32, 48, s=2), cbr(48, 48))
        self.e4 = nn.Sequential(cbr(48, 64, s=2), cbr(64, 64, d=2))
        self.l4 = nn.Conv2d(64, 48, 1)
        self.d3 = cbr(48, 32)
        self.d2 = cbr(32, 16)
        self.d1 = cbr(16, 8)
        self.d0 = cbr(8, 8)
        self.out = nn.Conv2d(8, 1, 1)

    @staticmethod
    def up(x):
        return F.interpolate(x, scale_factor=2.0, mode="nearest")

    def forward(self, x):
        return torch.sigmoid(self.logits(x))

    def logits(self, x):
        f0 = self.e0(x)
        f1 = self.e1(f0)
        f2 = self.e2(f1)
        f3 = self.e3(f2)
        f4 = self.e4(f3)
        y = self.d3(f3 + self.up(self.l4(f4)))
        y = self.d2(f2 + self.up(y))
        y = self.d1(f1 + self.up(y))
        y = self.d0(f0 + self.up(y))
        return self.out(y)


def count(m):
    return sum(p.numel() for p in m.parameters())
