// An interface at the top of a service in stages.
