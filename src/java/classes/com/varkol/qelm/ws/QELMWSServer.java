package com.varkol.qelm.ws;

import com.varkol.qelm.NativeHandle;

/** Not available from Java: the constructor throws UnsupportedOperationException. */
public final class QELMWSServer extends NativeHandle {
    public QELMWSServer() {
        super(available(new0(), QELMWSServer.class), QELMWSServer::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
