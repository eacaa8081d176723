package com.varkol.qelm.database;

import com.varkol.qelm.NativeHandle;

/** PostgreSQL settings from the QELM_DB_* environment variables and their defaults. */
public final class QELMDatabaseConfig extends NativeHandle {
    public QELMDatabaseConfig() {
        super(new0(), QELMDatabaseConfig::free0);
    }

    public static native long new0();

    public static native void free0(long handle);
}
