/* A driver's module that names the jar's module: the demo client, on the module path and in a jlink image. */
module com.tarqo.consumer {
    requires com.tarqo.jdbcauth;
}
