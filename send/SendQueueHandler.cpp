#include "send/SendQueueHandler.h"

#include "runtime/LogFile.h"
#include "send/QueueRequest.h"

void CSendQueueHandler::Init() {}

void CSendQueueHandler::ReadQueue(const void* pRecord, uint32_t uLen) {
  if (uLen < sizeof(QueueRequest)) return;
  const QueueRequest* rec = static_cast<const QueueRequest*>(pRecord);
  switch (rec->usCmd) {
    case CMD_TICK:
      ++m_uTicks;
      break;
    case CMD_SEND_PACKET:
    case CMD_SEND_STREAM:
    case CMD_ACK:
    case CMD_CREATE_QUEUE:
    case CMD_REMOVE_QUEUE:
    case CMD_KEEPALIVE:
      break;
    default:
      LogPrintf(&g_GeneralLog, "CSendQueueHandler::ReadQueue INVALID CMD %d", rec->usCmd);
      break;
  }
}
