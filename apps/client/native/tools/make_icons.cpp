// Build tool: draws the application icon and writes the icon files the package ships:
//   lumafern-make-icons OUT_DIR
// -> 32x32.png, 128x128.png, 128x128@2x.png (256 px), icon.ico, icon.icns
// The drawing is a leaf on a rounded green square; PNGs are written with stored (uncompressed)
// deflate blocks, so the tool needs no image library.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first, as PNG and ICNS want their numbers: 258 becomes 0, 0, 1, 2. ICO
// needs the little-endian variants below.
void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put32le(Bytes& out, std::uint32_t v) {
  for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put16le(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Table-driven CRC-32 as PNG uses it. The inversions on entry and exit cancel between calls, so
// passing an earlier result as crc continues that checksum over more data.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  // Built once, on the first call. Each entry is the effect of shifting one byte value through the
  // reflected polynomial, which lets the loop below work by bytes and not by bits.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// The length counts the data alone, whereas the CRC covers type and data. That is why both are
// first joined in body. An empty chunk such as IEND still gets a CRC over its four type letters.
void chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32(png, crc32(body.data(), body.size()));
}

// Expects size * size pixels, row by row from the top. The rows are put in a zlib stream, which
// then becomes the single IDAT chunk.
Bytes encode_png(int size, const std::vector<std::array<std::uint8_t, 4>>& rgba) {
  Bytes raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < size; ++x) {
      const auto& p = rgba[static_cast<std::size_t>(y * size + x)];
      raw.insert(raw.end(), p.begin(), p.end());
    }
  }
  // The zlib header. The two bytes read as a big-endian number must be a multiple of 31: 0x7801 =
  // 30721 = 31 * 991.
  Bytes z{0x78, 0x01};
  // Adler-32 over the uncompressed bytes, including the filter bytes; a decoder compares it after
  // inflating.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block has a 16-bit length, so it holds at most 65535 bytes. The 256-pixel icon has
  // 256 * (1 + 1024) = 262400 raw bytes: four full blocks and one of 260. The test for pos == 0
  // still gives empty input its one final block.
  for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    // The lowest bit marks the final block and the two type bits are 0 for stored. The remaining
    // bits are padding, since the length starts on a byte boundary.
    z.push_back(last ? 1 : 0);
    put16le(z, static_cast<std::uint16_t>(n));
    // The format repeats the length as its one's complement, as a check.
    put16le(z, static_cast<std::uint16_t>(~n));
    z.insert(z.end(), raw.begin() + static_cast<long>(pos),
             raw.begin() + static_cast<long>(pos + n));
    pos += n;
    if (last) break;
  }
  put32(z, (b << 16) | a);

  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32(ihdr, static_cast<std::uint32_t>(size));
  put32(ihdr, static_cast<std::uint32_t>(size));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

// Coverage of the shapes at one point of the unit square (0..1, y down).
struct Sample {
  double background;  // inside the rounded square
  double leaf;        // inside the leaf
  double t;           // gradient position
};

Sample sample(double x, double y) {
  Sample s{};
  // Rounded square with corner radius 0.22, inset 0.04.
  double inset = 0.04, r = 0.22;
  // How far the point lies beyond the straight part of the sides, which ends 0.24 from the centre.
  // At (0.9, 0.5) that is 0.16, within the radius and so inside. At (0.95, 0.95) both are 0.21, a
  // distance of about 0.30, so the corner is cut off.
  double qx = std::max(std::abs(x - 0.5) - (0.5 - inset - r), 0.0);
  double qy = std::max(std::abs(y - 0.5) - (0.5 - inset - r), 0.0);
  s.background = std::hypot(qx, qy) <= r ? 1.0 : 0.0;
  s.t = std::clamp((x + y) / 2.0, 0.0, 1.0);
  // The leaf: intersection of two circles, tilted 45 degrees, plus a thin stem.
  double cx = x - 0.5, cy = y - 0.5;
  // Turns the axes by 45 degrees: u runs along the leaf towards the bottom right, v across it.
  double u = (cx + cy) / std::sqrt(2.0), v = (cx - cy) / std::sqrt(2.0);
  // With centres 0.17 either side of the axis and radius 0.30, the leaf is 0.13 wide on each side,
  // with its tips at u of about -0.247 and 0.247.
  bool in_leaf = std::hypot(u, v - 0.17) < 0.30 && std::hypot(u, v + 0.17) < 0.30;
  // Starts inside the leaf and runs out past its tip, so the two join without a gap.
  bool in_stem = std::abs(v) < 0.018 && u > 0.15 && u < 0.36;
  bool in_vein = std::abs(v) < 0.012 && u > -0.2 && u < 0.2;
  // The vein is cut out and shows the background. Where it overlaps the stem, u from 0.15 to 0.2,
  // the stem wins.
  s.leaf = (in_leaf && !in_vein) || in_stem ? 1.0 : 0.0;
  return s;
}

// Smooths the edges by averaging 4 x 4 samples per pixel, because sample() itself answers only
// inside or outside.
std::vector<std::array<std::uint8_t, 4>> draw(int size) {
  constexpr int kSuper = 4;
  std::vector<std::array<std::uint8_t, 4>> px(static_cast<std::size_t>(size * size));
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSuper; ++sy) {
        for (int sx = 0; sx < kSuper; ++sx) {
          // Samples sit at the centres of the sub-cells, at 1/8, 3/8, 5/8 and 7/8 of the pixel,
          // then scale to the unit square.
          Sample s = sample((x + (sx + 0.5) / kSuper) / size, (y + (sy + 0.5) / kSuper) / size);
          // Points outside add neither colour nor coverage, so edge pixels don't darken towards
          // black.
          if (s.background == 0) continue;
          // Teal (#0f766e) to green (#22c55e), leaf in near-white.
          double br = 15 + (34 - 15) * s.t, bg = 118 + (197 - 118) * s.t,
                 bb = 110 + (94 - 110) * s.t;
          r += s.leaf ? 240 : br;
          g += s.leaf ? 253 : bg;
          b += s.leaf ? 244 : bb;
          a += 1;
        }
      }
      auto& p = px[static_cast<std::size_t>(y * size + x)];
      double n = kSuper * kSuper;
      // Colour is averaged over the covered samples only and alpha over all 16, which gives the
      // non-premultiplied colour PNG expects. With 8 samples covered, alpha is 127. An uncovered
      // pixel is handled apart to avoid dividing by zero.
      p = a == 0 ? std::array<std::uint8_t, 4>{0, 0, 0, 0}
                 : std::array<std::uint8_t, 4>{
                       static_cast<std::uint8_t>(r / a), static_cast<std::uint8_t>(g / a),
                       static_cast<std::uint8_t>(b / a), static_cast<std::uint8_t>(255 * a / n)};
    }
  }
  return px;
}

// Replaces an existing file. A path that can't be opened also ends in the exception, as the stream
// is then already in a failed state.
void write(const std::filesystem::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An .ico file whose images are PNGs (allowed since Windows Vista).
Bytes encode_ico(const std::vector<std::pair<int, Bytes>>& images) {
  Bytes out;
  put16le(out, 0);
  put16le(out, 1);
  put16le(out, static_cast<std::uint16_t>(images.size()));
  // Image data starts after the 6-byte header and one 16-byte entry per image: for three images at
  // 6 + 48 = 54.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& [size, png] : images) {
    // Width and height have one byte each, so 256 is written as 0.
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    out.push_back(0);
    out.push_back(0);
    put16le(out, 1);
    put16le(out, 32);
    put32le(out, static_cast<std::uint32_t>(png.size()));
    put32le(out, offset);
    offset += static_cast<std::uint32_t>(png.size());
  }
  // Must follow the order of the entries above, whose offsets were added up in that order.
  for (const auto& [size, png] : images) out.insert(out.end(), png.begin(), png.end());
  return out;
}

// An .icns file with PNG entries: ic07 (128 px), ic08 (256 px).
Bytes encode_icns(const Bytes& png128, const Bytes& png256) {
  Bytes body;
  for (const auto& [type, png] : {std::pair<const char*, const Bytes*>{"ic07", &png128},
                                  std::pair<const char*, const Bytes*>{"ic08", &png256}}) {
    body.insert(body.end(), type, type + 4);
    // The length includes the entry's own 8 bytes of type and length, as does the total for the
    // whole file below.
    put32(body, static_cast<std::uint32_t>(png->size() + 8));
    body.insert(body.end(), png->begin(), png->end());
  }
  Bytes out{'i', 'c', 'n', 's'};
  put32(out, static_cast<std::uint32_t>(body.size() + 8));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

// Returns 2 for wrong usage and 1 when drawing or writing throws.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: lumafern-make-icons OUT_DIR\n";
    return 2;
  }
  try {
    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // Each size is drawn from the shapes anew, not scaled down from a larger one.
    Bytes png32 = encode_png(32, draw(32));
    Bytes png128 = encode_png(128, draw(128));
    Bytes png256 = encode_png(256, draw(256));
    write(dir / "32x32.png", png32);
    write(dir / "128x128.png", png128);
    write(dir / "128x128@2x.png", png256);
    write(dir / "icon.ico", encode_ico({{32, png32}, {128, png128}, {256, png256}}));
    write(dir / "icon.icns", encode_icns(png128, png256));
  } catch (const std::exception& e) {
    std::cerr << "lumafern-make-icons: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
