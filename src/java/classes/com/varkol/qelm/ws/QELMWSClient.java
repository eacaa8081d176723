package com.varkol.qelm.ws;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMWSClient extends NativeHandle {
    public QELMWSClient() {
        super(available(new0(), QELMWSClient.class), QELMWSClient::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
