// Why the page does not hear the service, in the words every part of the
// page uses: the banner, the header, the cards, the key notes and the
// picture lines all ask here, at the moment they speak, so a page never
// gives two reasons at once.

import { silence } from './api';

export { silence };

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
