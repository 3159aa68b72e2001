// Progressive frames: the whole image transformed once, then each scan of the script with a
// statistics pass that builds the scan's own tables and a coding pass over the same blocks,
// both resetting DC predictions and coder state at the same places.
#include <cstring>

#include "jpeg/core/encoder.h"
#include "jpeg/core/marker_writer.h"
#include "jpeg/primitives/dct/forward_dct.h"
#include "jpeg/primitives/huffman/huffman_optimal.h"
#include "jpeg/primitives/huffman/progressive.h"

namespace vorn::jpeg {
namespace {

// Room kept free before each progressive block: a refinement block can carry the 1000
// buffered correction bits of its run, and every byte may need a stuffed 0x00 after it.
constexpr int32_t kProgressiveBlockMinFree = 1024;

// True only when both ss and se are nonzero, as in ss 1 and se 5; a scan with ss 0 counts as a DC
// scan.
bool IsAcScan(int32_t ss, int32_t se) { return ss != 0 && se != 0; }

// How far ahead an AC scan asks for the blocks it will read.
constexpr ptrdiff_t kPrefetchMcus = 4;

}  // namespace

// Prepares and transforms every MCU row into coefficients_ before any scan, so all scans read the
// same finished blocks. The buffer must hold the whole image, which EncodeProgressiveScans checks.
JpegCoreStatus CJPEGEncoder::TransformImage() {
  for (int32_t r = 0; r < mcuRows_; ++r) {
    JpegCoreStatus status;
    if ((status = PrepareMcuRow(r)) != CoreOk) return status;
    if ((status = TransformMcuRow(McuRowBlocks(r))) != CoreOk) return status;
  }
  return CoreOk;
}

// Walks one component's blocks in block-row order across the image: MCU row g, then the
// component's v block rows m inside it, then every MCU x with its h blocks b. Blocks are found by
// position, since coefficients_ stores MCU after MCU with each component's blocks placed after
// those of earlier components. For example, luma 2×2 with Cb and Cr 1×1 gives 6 blocks per MCU and
// a Cr base of 5.
template <typename Visit>
JpegCoreStatus CJPEGEncoder::ForEachAcScanBlock(int32_t component, Visit visit) {
  const CJPEGColorComponent& c = components_[component];
  int32_t base = 0;
  for (int32_t j = 0; j < component; ++j) base += components_[j].blocksPerMcu;
  const ptrdiff_t mcuBytes = static_cast<ptrdiff_t>(blocksPerMcu_) * kCoefficientBlockBytes;
  for (int32_t g = 0; g < mcuRows_; ++g) {
    // A block row is visited only while (g·v + m)·8 is below height_. With height_ 100 and v 2,
    // MCU row 6 visits m 0 (96) but not m 1 (104); columns are cut the same way against width_.
    for (int32_t m = 0; m < c.v && (static_cast<int64_t>(g) * c.v + m) * 8 < height_; ++m) {
      for (int32_t x = 0; x < mcusPerRow_; ++x) {
        for (int32_t b = 0; b < c.h && (static_cast<int64_t>(x) * c.h + b) * 8 < width_; ++b) {
          const int64_t index =
              (static_cast<int64_t>(g) * mcusPerRow_ + x) * blocksPerMcu_ + base + m * c.h + b;
          const int16_t* block = coefficients_ + static_cast<ptrdiff_t>(index * prim::kBlockSize);
          // The whole image is far larger than the caches and a scan reads one component's
          // blocks of each MCU: ask for the same block a few MCUs ahead (a hint only; past the
          // buffer's end it reads nothing).
          __builtin_prefetch(reinterpret_cast<const char*>(block) + kPrefetchMcus * mcuBytes);
          __builtin_prefetch(reinterpret_cast<const char*>(block) + kPrefetchMcus * mcuBytes + 64);
          const JpegCoreStatus status = visit(component, block);
          if (status != CoreOk) return status;
        }
      }
    }
  }
  return CoreOk;
}

// Walks every block of every component in storage order, MCU by MCU. mcuStart runs before each
// MCU, so restarts fall only between MCUs.
template <typename McuStart, typename Visit>
JpegCoreStatus CJPEGEncoder::ForEachDcScanBlock(McuStart mcuStart, Visit visit) {
  const int16_t* block = coefficients_;
  const int64_t mcus = static_cast<int64_t>(mcuRows_) * mcusPerRow_;
  for (int64_t i = 0; i < mcus; ++i) {
    JpegCoreStatus status = mcuStart();
    if (status != CoreOk) return status;
    for (int32_t k = 0; k < componentCount_; ++k) {
      for (int32_t b = 0; b < components_[k].blocksPerMcu; ++b) {
        if ((status = visit(k, block)) != CoreOk) return status;
        block += prim::kBlockSize;
      }
    }
  }
  return CoreOk;
}

// Statistics pass for one scan. It walks the blocks the coding pass will code, with the same DC
// resets and restart points, counts the symbols, and writes the resulting tables before the scan
// header. Counts exist for two tables per class, so table ids must be 0 or 1.
JpegCoreStatus CJPEGEncoder::OptimizeProgressiveScanTables(int32_t n,
                                                           const int32_t* componentIndices,
                                                           int32_t ss, int32_t se, int32_t ah,
                                                           int32_t al) {
  uint32_t dcCounts[2][256];
  uint32_t acCounts[2][256];
  std::memset(dcCounts, 0, sizeof dcCounts);
  std::memset(acCounts, 0, sizeof acCounts);
  for (CJPEGColorComponent& c : components_) c.lastDc = 0;
  int32_t restartsToGo = restartInterval_;
  prim::HuffmanEncodeState* state = huffmanState_.State();
  if (prim::ResetHuffmanEncodeState(state) != prim::StatusOk) return CorePrimitiveFailed;

  // Builds a table from counts, sets it up and writes its segment at once, so each scan's tables
  // precede its scan header and replace those of the scan before.
  auto install = [&](CJPEGEncoderHuffmanTable& table, int32_t id, int32_t tableClass,
                     const uint32_t* counts) -> JpegCoreStatus {
    uint8_t bits[16];
    uint8_t values[256] = {};
    if (prim::BuildOptimalHuffmanTable(counts, bits, values) != prim::StatusOk) {
      return CorePrimitiveFailed;
    }
    JpegCoreStatus status = table.Init(id, tableClass, bits, values);
    if (status != CoreOk) return status;
    return WriteHuffmanTableSegment(table);
  };

  if (IsAcScan(ss, se)) {
    // The first-pass and refinement counters share one signature, so a single pointer serves both.
    const auto count = ah != 0 ? prim::CountAcRefineStatistics : prim::CountAcFirstStatistics;
    const int32_t component = componentIndices[0];
    if (component < 0 || component >= componentCount_) return CoreBadParameter;
    uint32_t* counts = acCounts[components_[component].acTableId];
    const JpegCoreStatus status = ForEachAcScanBlock(component, [&](int32_t, const int16_t* block) {
      // Before the reset the counter gets the same final call the coder makes before each RST, so
      // symbols emitted at that point are counted too.
      if (restartInterval_ != 0 && restartsToGo == 0) {
        if (count(nullptr, counts, ss, se, al, state, 1) < 0) return CorePrimitiveFailed;
        if (prim::ResetHuffmanEncodeState(state) != prim::StatusOk) return CorePrimitiveFailed;
        for (CJPEGColorComponent& c : components_) c.lastDc = 0;
        restartsToGo = restartInterval_;
      }
      if (count(block, counts, ss, se, al, state, 0) < 0) return CorePrimitiveFailed;
      // In an AC scan each block is one MCU, so the restart counter drops once per block.
      --restartsToGo;
      return CoreOk;
    });
    if (status != CoreOk) return status;
    // Counts what the coder emits when it is flushed at the end of the scan.
    if (count(nullptr, counts, ss, se, al, state, 1) < 0) return CorePrimitiveFailed;
    const int32_t id = components_[component].acTableId;
    return install(acTables_[id], id, 1, acCounts[id]);
  }
  // A DC refinement scan sends raw bits: no table.
  if (ah != 0) return CoreOk;
  JpegCoreStatus status = ForEachDcScanBlock(
      [&] {
        // As in the coding pass, the check comes before the MCU's first block and the counter
        // drops once per MCU.
        if (restartInterval_ != 0 && restartsToGo == 0) {
          if (prim::ResetHuffmanEncodeState(state) != prim::StatusOk) return CorePrimitiveFailed;
          for (CJPEGColorComponent& c : components_) c.lastDc = 0;
          restartsToGo = restartInterval_;
        }
        --restartsToGo;
        return CoreOk;
      },
      [&](int32_t k, const int16_t* block) {
        CJPEGColorComponent& c = components_[k];
        // The difference from lastDc is counted, so lastDc must be reset wherever the coder resets
        // it.
        if (prim::CountDcFirstStatistics(block, dcCounts[c.dcTableId], &c.lastDc, al) < 0) {
          return CorePrimitiveFailed;
        }
        return CoreOk;
      });
  if (status != CoreOk) return status;
  // Tables are installed for the components at positions 0 to n−1. Each table's counts hold every
  // visited block whose component uses that id, and a table shared by two components is built and
  // written once for each.
  for (int32_t k = 0; k < n && k < componentCount_; ++k) {
    const int32_t id = components_[k].dcTableId;
    if ((status = install(dcTables_[id], id, 0, dcCounts[id])) != CoreOk) return status;
  }
  return CoreOk;
}

// Empties the coder's pending output with a final call that has no block, using the coder that
// matches the scan kind. It runs before each RST and at the end of a scan, and the AC coders get
// the scan's AC table for it.
JpegCoreStatus CJPEGEncoder::WriteProgressiveRestart(bool dcScan, bool refine,
                                                     const uint32_t* acSpec) {
  JpegCoreStatus status = bitStream_.FlushBuffer(0);
  if (status != CoreOk) return status;
  prim::HuffmanEncodeState* state = huffmanState_.State();
  int32_t position = bitStream_.Position();
  prim::PrimitiveStatus flushed;
  if (dcScan) {
    flushed = refine ? prim::EncodeDcRefineScanBlock(nullptr, bitStream_.Buffer(),
                                                     bitStream_.Size(), &position, 0, state, 1)
                     : prim::EncodeDcFirstScanBlock(nullptr, bitStream_.Buffer(), bitStream_.Size(),
                                                    &position, nullptr, 0, nullptr, state, 1);
  } else {
    const auto coder = refine ? prim::EncodeAcRefineScanBlock : prim::EncodeAcFirstScanBlock;
    flushed = coder(nullptr, bitStream_.Buffer(), bitStream_.Size(), &position, 0, 0, 0, acSpec,
                    state, 1);
  }
  bitStream_.SetPosition(position);
  if (flushed < 0) return CorePrimitiveFailed;
  return CoreOk;
}

// Codes one scan from the finished coefficients. It resets DC predictions, the restart counter and
// coder state, writes the scan header, then codes blocks one component at a time for an AC scan or
// MCU by MCU for a DC scan.
JpegCoreStatus CJPEGEncoder::EncodeProgressiveScan(int32_t n, const int32_t* componentIndices,
                                                   int32_t ss, int32_t se, int32_t ah, int32_t al) {
  for (CJPEGColorComponent& c : components_) c.lastDc = 0;
  restartsToGo_ = restartInterval_;
  nextRestartNumber_ = 0;
  prim::HuffmanEncodeState* state = huffmanState_.State();
  if (prim::ResetHuffmanEncodeState(state) != prim::StatusOk) return CorePrimitiveFailed;
  const bool ac = IsAcScan(ss, se);
  const bool refine = ah != 0;
  {
    MarkerWriter out(bitStream_);
    out.Word(kMarkerSos);
    // The length counts its own two bytes, the count byte, two bytes per component and the three
    // spectral bytes, so n 3 gives 12.
    out.Word(2 * n + 6);
    out.Byte(n);
    for (int32_t i = 0; i < n; ++i) {
      const CJPEGColorComponent& c = components_[componentIndices[i]];
      // The component's index is written as its selector.
      out.Byte(componentIndices[i]);
      out.Byte((c.dcTableId << 4) | c.acTableId);
    }
    out.Byte(ss);
    out.Byte(se);
    out.Byte(((ah & 15) << 4) | (al & 15));
    if (out.Status() != CoreOk) return out.Status();
  }
  // An AC scan codes only its first listed component, so that component's AC table serves the
  // whole scan.
  const uint32_t* acSpec =
      ac ? acTables_[components_[componentIndices[0]].acTableId].Spec() : nullptr;

  // Because the counter starts at restartInterval_, no marker precedes the first unit. The marker
  // follows the flush and reset, so the next interval starts with an empty coder.
  auto restart = [&]() -> JpegCoreStatus {
    if (restartInterval_ == 0 || restartsToGo_ != 0) return CoreOk;
    JpegCoreStatus status = WriteProgressiveRestart(!ac, refine, acSpec);
    if (status != CoreOk) return status;
    if (prim::ResetHuffmanEncodeState(state) != prim::StatusOk) return CorePrimitiveFailed;
    if ((status = bitStream_.WriteWord(kMarkerRst0 + nextRestartNumber_)) != CoreOk) return status;
    nextRestartNumber_ = (nextRestartNumber_ + 1) & 7;
    for (CJPEGColorComponent& c : components_) c.lastDc = 0;
    restartsToGo_ = restartInterval_;
    return CoreOk;
  };
  // One coder call at the bit stream's position, which it leaves where it stopped.
  auto code = [&](auto call) -> JpegCoreStatus {
    // Flushing first keeps kProgressiveBlockMinFree bytes free for the call.
    JpegCoreStatus status = bitStream_.FlushBuffer(kProgressiveBlockMinFree);
    if (status != CoreOk) return status;
    int32_t position = bitStream_.Position();
    const prim::PrimitiveStatus coded = call(bitStream_.Buffer(), bitStream_.Size(), &position);
    bitStream_.SetPosition(position);
    return coded < 0 ? CorePrimitiveFailed : CoreOk;
  };

  JpegCoreStatus status;
  if (ac) {
    const auto coder = refine ? prim::EncodeAcRefineScanBlock : prim::EncodeAcFirstScanBlock;
    status = ForEachAcScanBlock(componentIndices[0], [&](int32_t, const int16_t* block) {
      JpegCoreStatus s = restart();
      if (s != CoreOk) return s;
      s = code([&](uint8_t* dst, int32_t len, int32_t* pos) {
        return coder(block, dst, len, pos, ss, se, al, acSpec, state, 0);
      });
      // The counter drops even when coding failed, and the failure is still returned.
      --restartsToGo_;
      return s;
    });
  } else {
    status = ForEachDcScanBlock(
        [&] {
          const JpegCoreStatus s = restart();
          // The DC restart counter drops once per MCU, after the restart check.
          --restartsToGo_;
          return s;
        },
        [&](int32_t k, const int16_t* block) {
          CJPEGColorComponent& c = components_[k];
          const uint32_t* dcSpec = dcTables_[c.dcTableId].Spec();
          return code([&](uint8_t* dst, int32_t len, int32_t* pos) {
            // A DC refinement codes each block without lastDc or a table.
            return refine ? prim::EncodeDcRefineScanBlock(block, dst, len, pos, al, state, 0)
                          : prim::EncodeDcFirstScanBlock(block, dst, len, pos, &c.lastDc, al,
                                                         dcSpec, state, 0);
          });
        });
  }
  if (status != CoreOk) return status;
  if ((status = bitStream_.FlushBuffer(kProgressiveBlockMinFree)) != CoreOk) return status;
  // The last flush hands the whole buffer to the output: a full output is reported as such.
  return WriteProgressiveRestart(!ac, refine, acSpec);
}

// Requires a scan script and a coefficient buffer covering every MCU row. It transforms the image
// once, then for each scan in script order writes freshly optimized tables and codes the scan.
JpegCoreStatus CJPEGEncoder::EncodeProgressiveScans() {
  if (scanScript_.empty() || mcuRowsPerCoefficientPass_ != mcuRows_ || coefficients_ == nullptr) {
    return CoreBadParameter;
  }
  JpegCoreStatus status = TransformImage();
  if (status != CoreOk) return status;
  for (const ScanDescriptor& scan : scanScript_) {
    if ((status = OptimizeProgressiveScanTables(scan.componentCount, scan.componentIndices, scan.ss,
                                                scan.se, scan.ah, scan.al)) != CoreOk) {
      return status;
    }
    if ((status = EncodeProgressiveScan(scan.componentCount, scan.componentIndices, scan.ss,
                                        scan.se, scan.ah, scan.al)) != CoreOk) {
      return status;
    }
  }
  return CoreOk;
}

}  // namespace vorn::jpeg
