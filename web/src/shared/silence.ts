// Why the page does not hear the service, in the words every part of the
// page uses, so the banner, the cards and the mirrors give one reason.

import { silence } from './api';

/** The reason, to end a sentence: "Not live: <reason>." */
export function notHeardReason(): string {
  switch (silence()) {
    case 'offline':
      return 'this device is offline';
    case 'returning':
      return 'this device is back online and connecting again';
    case 'silent':
      return 'the service does not answer';
  }
}
