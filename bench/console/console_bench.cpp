// Figures of the console: PrintLine writing table rows onto the memory screen (every row past
// the 25th scrolls it), and the terminal renderer flushing into a byte buffer, for a full repaint
// and for a change of one row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "console/pc/memory_pc.h"
#include "console/pc/screen_renderer.h"

namespace {

void PrintLineTableRows(benchmark::State& state) {
  MemoryPc pc;
  SetPc(&pc);
  ResetConsole();
  ScreenSetup(1);
  ScreenClear();
  PageState page = {0, 0};
  int32_t row = 0;
  for (auto _ : state) {
    std::snprintf(LineBuffer, sizeof LineBuffer, "%-42s%18ld\n", "Organizational Unit",
                  static_cast<long>(++row));
    benchmark::DoNotOptimize(PrintLine(LineBuffer, 15, &page));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::strlen(LineBuffer)));
  SetPc(nullptr);
  ResetConsole();
}
BENCHMARK(PrintLineTableRows);

// A screen as the census leaves it: coloured rows of text on blue.
void FillTableScreen(MemoryPc* pc) {
  SetPc(pc);
  ResetConsole();
  ScreenSetup(1);
  ScreenClear();
  PageState page = {0, 0};
  for (int row = 0; row < 24; ++row) {
    std::snprintf(LineBuffer, sizeof LineBuffer, "%-42s%18d\n", "Organizational Unit", row * 37);
    PrintLine(LineBuffer, static_cast<int16_t>(10 + row % 6), &page);
  }
  SetPc(nullptr);
}

void RenderFullRepaint(benchmark::State& state) {
  MemoryPc pc;
  FillTableScreen(&pc);
  ScreenRenderer renderer;
  std::string out;
  out.reserve(kVideoBytes * 8);
  size_t bytes = 0;
  for (auto _ : state) {
    ResetRenderer(&renderer);
    out.clear();
    bytes = RenderScreen(&renderer, pc.VideoMemory(), pc.CursorWord(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_flush"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(RenderFullRepaint);

void RenderOneRowChange(benchmark::State& state) {
  MemoryPc pc;
  FillTableScreen(&pc);
  ScreenRenderer renderer;
  ResetRenderer(&renderer);
  std::string out;
  out.reserve(kVideoBytes * 8);
  RenderScreen(&renderer, pc.VideoMemory(), pc.CursorWord(), &out);
  uint8_t* row = pc.VideoMemory() + 12 * kScreenColumns * 2;
  size_t bytes = 0;
  uint8_t digit = 0;
  for (auto _ : state) {
    // A new count in the row: the digits change, as a census row would.
    digit = static_cast<uint8_t>((digit + 1) % 10);
    for (int column = 50; column < 60; ++column)
      row[column * 2] = static_cast<uint8_t>('0' + digit);
    for (int column = 0; column < 40; ++column) row[column * 2] = static_cast<uint8_t>('a' + digit);
    out.clear();
    bytes = RenderScreen(&renderer, pc.VideoMemory(), pc.CursorWord(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_flush"] = static_cast<double>(bytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(RenderOneRowChange);

void RenderNothingChanged(benchmark::State& state) {
  MemoryPc pc;
  FillTableScreen(&pc);
  ScreenRenderer renderer;
  ResetRenderer(&renderer);
  std::string out;
  RenderScreen(&renderer, pc.VideoMemory(), pc.CursorWord(), &out);
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    bytes = RenderScreen(&renderer, pc.VideoMemory(), pc.CursorWord(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes_per_flush"] = static_cast<double>(bytes);
}
BENCHMARK(RenderNothingChanged);

}  // namespace

BENCHMARK_MAIN();
