package com.varkol.qelm.auth;

/** No Java entry point makes a token manager; the methods take a handle made elsewhere. */
public final class QELMJWTManager {
    static {
        System.loadLibrary("qelm");
    }

    private QELMJWTManager() {
    }

    /** Returns null: tokens are not issued from Java. */
    public static native String generateToken(long handle, String userId);

    /** Returns false: tokens are not checked from Java. */
    public static native boolean validateToken(long handle, String token);
}
