// Plain double-precision references of the detection operations, over real values: boxes are
// (x1, y1, x2, y2), image sizes (height, width), feature maps [batch][y][x][channel].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace reference {

struct RealBox {
  double x1, y1, x2, y2;
};

// Each class's deltas (dx, dy, dw, dh) move the box's centre by dx, dy times its size and
// scale its size by exp(dw), exp(dh); the result is clipped to the image.
inline RealBox transformBox(const RealBox& b, const double* d, double imageHeight, double imageWidth) {
  const double w = b.x2 - b.x1, h = b.y2 - b.y1;
  const double cx = b.x1 + 0.5 * w + d[0] * w, cy = b.y1 + 0.5 * h + d[1] * h;
  const double nw = w * std::exp(d[2]), nh = h * std::exp(d[3]);
  auto clip = [](double v, double hi) { return v < 0 ? 0 : v > hi ? hi : v; };
  return {clip(cx - nw / 2, imageWidth), clip(cy - nh / 2, imageHeight), clip(cx + nw / 2, imageWidth),
          clip(cy + nh / 2, imageHeight)};
}

struct FeatureMap {
  int batches, height, width, channels;
  std::vector<double> values;
  double at(int b, int y, int x, int c) const {
    return values[((static_cast<size_t>(b) * height + y) * width + x) * channels + c];
  }
};

// Bilinear sample; a point beyond one cell outside the map is 0.
inline double sample(const FeatureMap& m, int b, double y, double x, int c) {
  if (y < -1 || y > m.height || x < -1 || x > m.width) return 0.0;
  y = std::max(0.0, std::min(y, m.height - 1.0));
  x = std::max(0.0, std::min(x, m.width - 1.0));
  const int y0 = static_cast<int>(std::floor(y)), x0 = static_cast<int>(std::floor(x));
  const int y1 = std::min(y0 + 1, m.height - 1), x1 = std::min(x0 + 1, m.width - 1);
  const double fy = y - y0, fx = x - x0;
  return m.at(b, y0, x0, c) * (1 - fy) * (1 - fx) + m.at(b, y0, x1, c) * (1 - fy) * fx +
         m.at(b, y1, x0, c) * fy * (1 - fx) + m.at(b, y1, x1, c) * fy * fx;
}

// Average of the bilinear samples of each output bin; boxes in image coordinates, `stride`
// the image-to-map ratio; 0 sampling points means ceil(bin size).
inline std::vector<double> roiAlign(const FeatureMap& m, const std::vector<RealBox>& boxes,
                                    const std::vector<int>& batch, int outH, int outW,
                                    double strideH, double strideW, int samplesH, int samplesW) {
  std::vector<double> out;
  for (size_t r = 0; r < boxes.size(); ++r) {
    const double x1 = boxes[r].x1 / strideW, y1 = boxes[r].y1 / strideH;
    const double w = std::max(boxes[r].x2 / strideW - x1, 1.0);
    const double h = std::max(boxes[r].y2 / strideH - y1, 1.0);
    const double bw = w / outW, bh = h / outH;
    const int sy = samplesH > 0 ? samplesH : static_cast<int>(std::ceil(bh));
    const int sx = samplesW > 0 ? samplesW : static_cast<int>(std::ceil(bw));
    for (int i = 0; i < outH; ++i)
      for (int j = 0; j < outW; ++j)
        for (int c = 0; c < m.channels; ++c) {
          double sum = 0;
          for (int a = 0; a < sy; ++a)
            for (int k = 0; k < sx; ++k)
              sum += sample(m, batch[r], y1 + i * bh + (a + 0.5) * bh / sy, x1 + j * bw + (k + 0.5) * bw / sx, c);
          out.push_back(sum / (sy * sx));
        }
  }
  return out;
}

struct KeypointResult {
  double score, x, y;
};

// The maximum of one heat map ([y][x]), moved to the extremum of the quadratic fitted to its
// 3x3 neighbourhood (at most 1.5 cells along either axis; none on the border), mapped into
// the box: cell centres at (index + 0.5) * box size / map size.
inline KeypointResult keypoint(const std::vector<double>& map, int height, int width, const RealBox& box) {
  int by = 0, bx = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (map[y * width + x] > map[by * width + bx]) by = y, bx = x;
  double dx = 0, dy = 0, score = map[by * width + bx];
  if (by > 0 && bx > 0 && by < height - 1 && bx < width - 1) {
    auto v = [&](int oy, int ox) { return map[(by + oy) * width + bx + ox]; };
    // Solve [a b; b c] [dx dy] = -[gx gy].
    const double gx = 0.5 * (v(0, 1) - v(0, -1)), gy = 0.5 * (v(1, 0) - v(-1, 0));
    const double a = v(0, 1) + v(0, -1) - 2 * v(0, 0), c = v(1, 0) + v(-1, 0) - 2 * v(0, 0);
    const double b = 0.25 * (v(1, 1) - v(1, -1) - v(-1, 1) + v(-1, -1));
    const double det = a * c - b * b;
    if (det != 0) {
      dx = (-gx * c + gy * b) / det;
      dy = (-gy * a + gx * b) / det;
      const double m = std::max(std::fabs(dx), std::fabs(dy));
      if (m > 1.5) dx *= 1.5 / m, dy *= 1.5 / m;
      score = v(0, 0) + gx * dx + gy * dy + 0.5 * (a * dx * dx + 2 * b * dx * dy + c * dy * dy);
    }
  }
  const double w = std::max(box.x2 - box.x1, 1.0), h = std::max(box.y2 - box.y1, 1.0);
  return {score, box.x1 + (bx + dx + 0.5) * w / width, box.y1 + (by + dy + 0.5) * h / height};
}

inline double iou(const RealBox& a, const RealBox& b) {
  const double iw = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  const double ih = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  if (iw <= 0 || ih <= 0) return 0;
  const double inter = iw * ih;
  return inter / ((a.x2 - a.x1) * (a.y2 - a.y1) + (b.x2 - b.x1) * (b.y2 - b.y1) - inter);
}

struct Kept {
  int box;
  int cls;
  int batch;
  double score;
};

// One class's greedy suppression: kind 0 removes boxes overlapping the chosen one by at least
// the threshold, 1 multiplies their scores by (1 - IoU), 2 multiplies every score by
// exp(-IoU^2 / sigma); soft kinds then drop scores below `softThreshold`.
inline std::vector<std::pair<int, double>> suppressClass(std::vector<std::pair<int, double>> left,
                                                         const std::vector<RealBox>& boxes, int kind,
                                                         double threshold, double sigma,
                                                         double softThreshold, int limit) {
  std::vector<std::pair<int, double>> kept;
  while (!left.empty() && (limit < 0 || static_cast<int>(kept.size()) < limit)) {
    size_t best = 0;
    for (size_t i = 1; i < left.size(); ++i)
      if (left[i].second > left[best].second) best = i;
    const auto chosen = left[best];
    left.erase(left.begin() + best);
    kept.push_back(chosen);
    std::vector<std::pair<int, double>> rest;
    for (auto c : left) {
      const double o = iou(boxes[chosen.first], boxes[c.first]);
      if (kind == 0) {
        if (o < threshold) rest.push_back(c);
        continue;
      }
      if (kind == 1 && o >= threshold) c.second *= 1 - o;
      if (kind == 2) c.second *= std::exp(-o * o / sigma);
      if (c.second >= softThreshold) rest.push_back(c);
    }
    left = rest;
  }
  return kept;
}

}  // namespace reference
