/*
 * Turns the separate checks of KMSPublicKeyValidatorImpl into one status. Each check method here
 * asks its namesake in the implementation and passes the answer through updateStatusIfFalse, which
 * records the failure code. checkPublicKey runs them from a table and stops at the first failure,
 * so the order of that table decides which code a key with several faults reports.
 */
#include "Certificates/KMSPublicKeyValidator.h"

#include "Certificates/KMSPublicKeyValidatorImpl.h"

namespace cert {

KMSPublicKeyValidator::KMSPublicKeyValidator(const std::string& kty, const std::string& kid, const std::string& e,
                                             const std::string& n, const std::vector<std::string>& chain)
    : impl(std::make_unique<KMSPublicKeyValidatorImpl>(kty, kid, e, n, chain)) {}

// Defined here because the unique_ptr needs the complete implementation type to delete it, and the
// header only declares that type.
KMSPublicKeyValidator::~KMSPublicKeyValidator() = default;

KMSPublicKeyValidator::Status KMSPublicKeyValidator::checkPublicKey() {
    // Not the order of the numbers: the key is compared with the first certificate before the
    // chain as a whole is looked at, so an empty chain reports its missing key.
    using Check = bool (KMSPublicKeyValidator::*)();
    static const Check kChecks[] = {&KMSPublicKeyValidator::checkKty,
                                    &KMSPublicKeyValidator::checkKid,
                                    &KMSPublicKeyValidator::checkPubKeyQualities,
                                    &KMSPublicKeyValidator::checkHostname,
                                    &KMSPublicKeyValidator::checkChain,
                                    &KMSPublicKeyValidator::checkRoot,
                                    &KMSPublicKeyValidator::checkIssuers,
                                    &KMSPublicKeyValidator::checkValidityPeriods};
    // Going on after a failure would let a later check overwrite the status of the first.
    for (Check check : kChecks) {
        if (!(this->*check)()) break;
    }
    return status;
}

// Success leaves the stored status alone; when single checks are called one by one, the latest
// failure wins.
bool KMSPublicKeyValidator::updateStatusIfFalse(bool flag, Status failure) {
    if (!flag) status = failure;
    return flag;
}

bool KMSPublicKeyValidator::checkKty() { return updateStatusIfFalse(impl->checkKty(), Status::InvalidKty); }
bool KMSPublicKeyValidator::checkKid() { return updateStatusIfFalse(impl->checkKid(), Status::InvalidKid); }
bool KMSPublicKeyValidator::checkPubKeyQualities() {
    return updateStatusIfFalse(impl->checkPublicKeyQualities(), Status::InvalidPublicKeyQualities);
}
bool KMSPublicKeyValidator::checkHostname() {
    return updateStatusIfFalse(impl->checkHostname(), Status::InvalidHostname);
}
// In a full run the first certificate has already been read by now, so a failure here means that a
// later entry could not be.
bool KMSPublicKeyValidator::checkChain() { return updateStatusIfFalse(impl->checkChain(), Status::InvalidChain); }
bool KMSPublicKeyValidator::checkRoot() { return updateStatusIfFalse(impl->checkRoot(), Status::InvalidRoot); }
bool KMSPublicKeyValidator::checkIssuers() { return updateStatusIfFalse(impl->checkIssuers(), Status::InvalidIssuers); }
bool KMSPublicKeyValidator::checkValidityPeriods() {
    return updateStatusIfFalse(impl->checkValidityPeriods(), Status::InvalidValidityPeriods);
}

}  // namespace cert
