// Measures how long the event loop was kept from running: a precise 1 ms
// timer notes the longest time between two of its ticks, i.e. the longest
// handler (or run of handlers) that blocked the loop. Switched on by
// VELTROY_LOOP_GAP_REPORT=FILE, which receives "loop-gap-ms: N" when the
// loop ends; used by the whole-install benchmark, never in a normal run.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <string>

namespace veltroy::qt {

class CLoopGapProbe {
 public:
  // nullptr unless the environment asks for the measurement.
  static std::unique_ptr<CLoopGapProbe> FromEnvironment(QObject* pContext);
  CLoopGapProbe(QObject* pContext, std::string strReportFile);
  ~CLoopGapProbe();
  CLoopGapProbe(const CLoopGapProbe&) = delete;
  CLoopGapProbe& operator=(const CLoopGapProbe&) = delete;

 private:
  void OnTick();

  std::string m_strReportFile;
  QTimer m_timer;
  QElapsedTimer m_clock;
  qint64 m_nLastNs = 0;
  qint64 m_nLongestNs = 0;
};

}  // namespace veltroy::qt
