/*
 * Records the longest time between two timer ticks and writes it to the report file when the probe
 * is destroyed. The constructor starts clock and timer, and OnTick compares each gap with the
 * longest so far.
 */
#include "frontend/qt/loop_gap_probe.h"

#include <cstdio>
#include <cstdlib>

namespace veltroy::qt {

std::unique_ptr<CLoopGapProbe> CLoopGapProbe::FromEnvironment(QObject* pContext) {
  const char* pszFile = std::getenv("VELTROY_LOOP_GAP_REPORT");
  if (pszFile == nullptr || *pszFile == '\0') return nullptr;
  return std::make_unique<CLoopGapProbe>(pContext, pszFile);
}

CLoopGapProbe::CLoopGapProbe(QObject* pContext, std::string strReportFile) : m_strReportFile(std::move(strReportFile)) {
  m_timer.setTimerType(Qt::PreciseTimer);
  m_timer.setInterval(1);
  QObject::connect(&m_timer, &QTimer::timeout, pContext, [this] { OnTick(); });
  m_clock.start();
  // The first gap is counted from here, so a block before the first tick is measured too.
  m_nLastNs = m_clock.nsecsElapsed();
  m_timer.start();
}

CLoopGapProbe::~CLoopGapProbe() {
  m_timer.stop();
  if (FILE* f = std::fopen(m_strReportFile.c_str(), "w")) {
    std::fprintf(f, "loop-gap-ms: %.1f\n", static_cast<double>(m_nLongestNs) / 1e6);
    std::fclose(f);
  }
}

void CLoopGapProbe::OnTick() {
  const qint64 now = m_clock.nsecsElapsed();
  if (now - m_nLastNs > m_nLongestNs) m_nLongestNs = now - m_nLastNs;
  m_nLastNs = now;
}

}  // namespace veltroy::qt
