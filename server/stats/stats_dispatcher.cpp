#include "stats_dispatcher.h"

namespace veltroy::stats {

struct CStatsDispatcher::Impl {};

CStatsDispatcher::CStatsDispatcher(std::unique_ptr<Impl> pImpl) : m_pImpl(std::move(pImpl)) {}
CStatsDispatcher::~CStatsDispatcher() { Stop(); }

std::unique_ptr<CStatsDispatcher> CStatsDispatcher::Start(const DispatcherOptions&, std::string& strError) {
  strError = "the statistics dispatcher is not built yet";
  return nullptr;
}

void CStatsDispatcher::Stop() {}
uint16_t CStatsDispatcher::Port() const { return 0; }

}  // namespace veltroy::stats
