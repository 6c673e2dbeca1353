/*
 * Empty default bodies let a behaviour override only the events it needs; onWrite has none.
 */
#include "TokenBehaviour.h"

namespace trevalk
{
namespace Simulator
{

TokenBehaviour::~TokenBehaviour() {}

void TokenBehaviour::onConnected(TokenPeripheral&) {}

void TokenBehaviour::onDisconnected(TokenPeripheral&) {}

void TokenBehaviour::onSubscriptionChanged(TokenPeripheral&, bool) {}

} // namespace Simulator
} // namespace trevalk
