#pragma once
// What assistive technology sees of the key field: a password text with its name and as many
// mask characters as it holds, and nothing it can change.

class QAccessibleInterface;
class QObject;
class QString;

namespace quorlen {

// The accessibility interface Qt's bridge asks for a SecureField; null for anything else.
QAccessibleInterface* secureFieldAccessible(const QString& className, QObject* object);

// Has Qt's bridge ask secureFieldAccessible first; once per process, on the GUI thread.
void installSecureFieldAccessible();

}  // namespace quorlen
