// Custom messages from the manager to the logic module.
#include "network/s2s.pb.h"
#include "base/log.h"
#include "server/operate_core.h"
#include "server/workshop.h"

bool CWorkshop::FactoryCustomMsg(const char* body, int len) {
  s2s::LogicCustomResponse response;
  if (!response.ParseFromArray(body, len)) {
    LOG_ERROR("CWorkshop::FactoryCustomMsg", "parse FactoryCustomMsg failed, len:", len);
    return false;
  }
  // The message owns the text, so it outlives the reassembly buffer the body
  // came from for the whole call.
  logic_->OnCustomMsg(core_.get(), response.cmd(), response.msg().c_str());
  return true;
}
