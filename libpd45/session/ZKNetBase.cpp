#include "ZKNetBase.h"

// Bodies a derived net may call by qualified name; they do nothing.
void CZKNetBase::SetConnectPath(int) {}
void CZKNetBase::GetNetInfo(_tagNETWORKINFO_EX*) {}
void CZKNetBase::GetServerInfo(_tagSERVERLOGINFO_EX*) {}
int CZKNetBase::SetTunnelStatus(int) { return 0; }
void CZKNetBase::CallCommTypeEvent() {}
