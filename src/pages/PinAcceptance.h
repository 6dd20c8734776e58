#pragma once

// What follows when the card accepted a PIN that the user typed into this application.

namespace tavremul::pages {

// The card accepted the PIN of the session, typed by the user in the PIN dialog: a signing
// that the user started in the application succeeded with it. This reopens the local signing
// services to PINs sent by web pages, which the services hold back once the card reports its
// last tries, and lifts their waiting time after wrong PINs. The signing run calls it after
// the first file signed with the session PIN; the PIN dialog does not, since it never presents
// the PIN to the card.
void userPinAccepted();

}  // namespace tavremul::pages
