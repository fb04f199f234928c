/*
 * Answers the logic module's calls with fixed values: false, zero, -1 or an empty string, without
 * touching an object, a timer or a connection. Two methods differ: Trace writes its text to the
 * log, and DelTimer reports success. No state is kept between calls, so their order does not
 * matter.
 */
#include "server/operate_core.h"

#include "server/log.h"
#include "server/workshop.h"

// Placeholder bodies until the logic core services land.
const char* COperateCore::GetResourcePath() { return ""; }
bool COperateCore::CreateFromConfig(const char*, const char*) { return false; }
bool COperateCore::SaveObj(const char*, const char*) { return false; }
bool COperateCore::DeleteObj(const char*) { return false; }
int COperateCore::GetLineId(const char*) { return -1; }
bool COperateCore::SetLineId(const char*, int) { return false; }
bool COperateCore::SetInt(const char*, const char*, int) { return false; }
bool COperateCore::SetFloat(const char*, const char*, float) { return false; }
bool COperateCore::SetString(const char*, const char*, const char*) { return false; }
int COperateCore::GetInt(const char*, const char*) { return 0; }
float COperateCore::GetFloat(const char*, const char*) { return 0; }
// A string literal lasts as long as the process, so the caller may keep the pointer and must not
// free it.
const char* COperateCore::GetString(const char*, const char*) { return ""; }
bool COperateCore::AddTimer(const char*, TimerFunc, const char*, unsigned, int) { return false; }
// True for whatever timer and id are named, so the result does not show that a timer existed.
bool COperateCore::DelTimer(const char*, const char*) { return true; }
bool COperateCore::HasTimer(const char*) { return false; }
const char* COperateCore::GetOrderId(const char*, int) { return ""; }
bool COperateCore::SendCustomMsg(unsigned, const char*) { return false; }
void COperateCore::Trace(const char* text) { LOG_INFO("COperateCore::Trace", text); }
int COperateCore::ConnectServer(const char*, int) { return -1; }
bool COperateCore::DisconnectServer(int) { return false; }
bool COperateCore::HttpRequest(const char*, const char*) { return false; }
bool COperateCore::SendMsgToClient(int, const char*, int) { return false; }
int COperateCore::Add(int, const char*, int, bool) { return -1; }
