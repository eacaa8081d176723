package com.varkol.qelm.validation;

/** The ready-made validations of e-mail addresses and user names. */
public final class QELMValidationModule {
    static {
        System.loadLibrary("qelm");
    }

    private QELMValidationModule() {
    }

    public static QELMValidationResult validateEmail(String email) {
        return new QELMValidationResult(nativeValidateEmail(email));
    }

    public static QELMValidationResult validateUsername(String username) {
        return new QELMValidationResult(nativeValidateUsername(username));
    }

    public static native long nativeValidateEmail(String email);

    public static native long nativeValidateUsername(String username);
}
