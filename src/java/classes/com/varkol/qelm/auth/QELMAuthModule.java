package com.varkol.qelm.auth;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMAuthModule extends NativeHandle {
    public QELMAuthModule(QELMAuthConfig config) {
        super(available(callWith(config, QELMAuthModule::new0), QELMAuthModule.class), QELMAuthModule::free0);
    }

    public static native long new0(long config);

    public static native void free0(long handle);
}
